/*
 * Tests the per-device UUID stored in .quillmet/device_id under HOME and cached for the whole
 * process. The fixture points HOME at a temporary folder and clears the cache before and after
 * each test, so tests never see each other's id. Cases cover forms accepted verbatim, garbage
 * replaced with a warning, and missing or unreadable files replaced silently. They also cover one
 * id across racing threads and a data directory that cannot be created.
 */
#include "p2p/v2/device_identity.hpp"

#include <cstdlib>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "logging/log.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::p2p::v2::device_identity {
namespace {

// This warning is logged only when a readable file holds invalid text. Its absence tells the
// missing and unreadable cases apart.
constexpr const char* kWarn = "Invalid device_id on disk, regenerating";

class DeviceIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old HOME is kept so TearDown can restore it, or unset it if there was none.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
    // Without this reset, an id cached by an earlier test would be returned without reading the
    // new file.
    reset_cache_for_test();
  }
  void TearDown() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    reset_cache_for_test();
  }
  std::filesystem::path file() const { return home_.path() / ".quillmet" / "device_id"; }
  void write(std::string_view text) { ASSERT_TRUE(fs::write_atomic(file(), text)); }
  std::string read() const { return fs::read_text(file()).value_or("<missing>"); }

  static bool is_fresh_v4(const std::string& id) {
    // Matches generated ids only: lower-case hex, version digit 4, and a variant digit from 8 to
    // b.
    static const std::regex re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(id, re);
  }

  test::TempDir home_;
  std::optional<std::string> old_home_;
};

TEST_F(DeviceIdentity, AcceptedFormsAreUsedExactlyAsWritten) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67e5504410b1426f9247bb680e5fe0c8}",
      "67e5504410b1426f9247bb680e5fe0c8",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* form : forms) {
    reset_cache_for_test();
    // Surrounding spaces and the newline are trimmed before checking. Case, braces and the urn
    // prefix are kept in the returned id.
    write(std::string("  ") + form + "\n");
    logging::Capture cap;
    EXPECT_EQ(load_or_generate_device_id(), form);
    EXPECT_TRUE(cap.contains(logging::Level::Info, std::string("Loaded persistent device_id: ") + form));
    EXPECT_FALSE(cap.contains(kWarn));
    // A valid file is never rewritten.
    EXPECT_EQ(read(), std::string("  ") + form + "\n");
  }
}

TEST_F(DeviceIdentity, GarbageIsReplacedWithAWarning) {
  // Rejected: wrong length, a lone brace, an upper-case urn prefix, the urn prefix on the undashed
  // form, and underscores.
  const char* garbage[] = {"", "   \n", "hello", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8x",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "67e55044_10b1_426f_9247_bb680e5fe0c8"};
  for (const char* g : garbage) {
    reset_cache_for_test();
    write(g);
    logging::Capture cap;
    auto id = load_or_generate_device_id();
    EXPECT_TRUE(is_fresh_v4(id)) << id;
    EXPECT_TRUE(cap.contains(logging::Level::Warn, kWarn)) << g;
    EXPECT_TRUE(cap.contains(logging::Level::Info, "Generated new persistent device_id: " + id));
    EXPECT_EQ(read(), id);
    // A second call returns the same id that was just written.
    EXPECT_EQ(load_or_generate_device_id(), id);
  }
}

TEST_F(DeviceIdentity, MissingOrUnreadableFileGivesANewIdWithoutWarning) {
  logging::Capture cap;
  auto id = load_or_generate_device_id();  // the data directory does not exist yet
  EXPECT_TRUE(is_fresh_v4(id));
  EXPECT_EQ(read(), id);
  EXPECT_FALSE(cap.contains(kWarn));

  reset_cache_for_test();
  // These bytes are handled like an unreadable file, giving a new id without the warning.
  write("\xFF\xFE");
  cap.clear();
  auto next = load_or_generate_device_id();
  EXPECT_NE(next, id);
  EXPECT_FALSE(cap.contains(kWarn));
  EXPECT_EQ(read(), next);
}

TEST_F(DeviceIdentity, CachedForTheProcess) {
  write("67e55044-10b1-426f-9247-bb680e5fe0c8");
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  // Eight threads race on the first load, and each must get the stored id.
  for (auto& s : seen) threads.emplace_back([&s] { s = load_or_generate_device_id(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "67e55044-10b1-426f-9247-bb680e5fe0c8");
  write("garbage");
  // Once cached, the id ignores later file changes and never rewrites the file.
  EXPECT_EQ(load_or_generate_device_id(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(read(), "garbage");
}

TEST_F(DeviceIdentity, UnwritableDataDirectoryStillGivesAnId) {
  // A plain file where the data directory belongs makes both the folder and the write fail,
  // whatever the user's rights.
  ASSERT_TRUE(fs::write_atomic(home_.path() / ".quillmet", std::string_view("not a folder")));
  logging::Capture cap;
  // Nothing readable was found, so no warning is logged. The id is still returned and cached, as
  // the next check shows.
  auto id = load_or_generate_device_id();
  EXPECT_TRUE(is_fresh_v4(id));
  EXPECT_TRUE(cap.contains(logging::Level::Info, "Generated new persistent device_id: " + id));
  EXPECT_FALSE(cap.contains(kWarn));
  EXPECT_EQ(load_or_generate_device_id(), id);
}

TEST(Uuid, NewIdsAreDistinctV4) {
  auto a = new_v4_uuid(), b = new_v4_uuid();
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_uuid_text(a));
  // Index 14 of the dashed form is the version digit.
  EXPECT_EQ(a[14], '4');
}

}  // namespace
}  // namespace quillmet::p2p::v2::device_identity
