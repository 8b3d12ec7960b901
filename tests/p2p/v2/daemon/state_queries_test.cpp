/*
 * Tests loading the persistent numeric node id from a node_id file in a given folder. Trimmed
 * decimal text is kept as is; other content is replaced by a new id, and the new id is written
 * back. A folder that cannot be written still yields an id, with a warning.
 */
#include "p2p/v2/daemon/state_queries.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "logging/log.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::p2p::v2::daemon::state_queries {
namespace {

TEST(NodeId, StoredIdIsReadTrimmedAndBadOnesReplaced) {
  struct Case {
    std::string content;
    std::uint64_t kept;  // 0: a new id replaces the file
  };
  // The "0" case expects a rewrite, so a stored zero is not kept as an id.
  const Case cases[] = {{" 123\n", 123}, {"255", 255}, {"0", 0}, {"letters", 0}, {"-5", 0}, {"", 0}};
  for (const auto& c : cases) {
    test::TempDir dir;
    std::ofstream(dir / "node_id") << c.content;
    logging::Capture cap;
    auto id = load_or_generate_node_id_in(dir.path());
    auto stored = fs::read_text(dir / "node_id").value();
    if (c.kept) {
      EXPECT_EQ(id, c.kept);
      // A kept id leaves the file untouched, surrounding whitespace included.
      EXPECT_EQ(stored, c.content) << "no rewrite";
      EXPECT_TRUE(cap.contains(logging::Level::Info, "Loaded persistent node_id: "));
    } else {
      EXPECT_EQ(stored, std::to_string(id)) << c.content;
      EXPECT_TRUE(cap.contains(logging::Level::Info, "Generated new persistent node_id: "));
    }
  }
}

TEST(NodeId, LoadedIdIsLoggedInHex) {
  test::TempDir dir;
  std::ofstream(dir / "node_id") << " 123\n";
  logging::Capture cap;
  EXPECT_EQ(load_or_generate_node_id_in(dir.path()), 123u);
  // The file holds decimal 123, while the log writes it in hex as 7b.
  EXPECT_TRUE(cap.contains("Loaded persistent node_id: 7b"));
}

TEST(NodeId, UnwritableFolderStillGivesAnId) {
  test::TempDir dir;
  std::ofstream(dir / "file") << "x";
  logging::Capture cap;
  // A path under a regular file cannot be created. The generated id is still returned, and the
  // failure is logged once.
  auto id = load_or_generate_node_id_in(dir / "file" / "sub");
  EXPECT_TRUE(cap.contains(logging::Level::Warn, "it will not survive restart"));
  EXPECT_EQ(cap.count(fmt::format("Generated node_id {:x} but could not persist it to", id)), 1u);
}

}  // namespace
}  // namespace quillmet::p2p::v2::daemon::state_queries
