/*
 * Checks the naming and location helpers under a manual clock and scoped environment variables. It
 * covers the names given to saved text, image and file items, and the sanitiser and name-shape
 * predicates behind them. It also covers the Unix-seconds calendar, the home-relative directories
 * and tilde expansion, the control-socket override and the component-wise containment check. Tests
 * whose results carry a date install a ScopedManualClock at kPi first, because the date stamp is
 * read from the wall clock at the moment of naming.
 */
#include "paths/paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/clock.hpp"
#include "support/fake_tools/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::paths {
namespace {

using test::ScopedEnv;

// 2026-03-14 12:00:00 UTC
constexpr auto kPi = runtime_defaults::WallTime(std::chrono::seconds(1773489600));

// Wraps a fixed one-byte body in a file item, so only the name varies from case to case.
ClipContent file_named(std::string name) { return ClipContent::file(to_bytes("x"), name); }

// Hashes the item's data, keeps only the low 16 bits and prints them as four zero-padded hex
// digits, which is the suffix image names carry.
std::string low16(const ClipContent& c) { return fmt::format("{:04x}", content::hash_bytes(c.data) & 0xFFFF); }

TEST(SyncFilename, NamesOfSavedItems) {
  test::ScopedManualClock clock(kPi);
  auto text = ClipContent::text("hello");
  // Text names carry the full hash of the text in unpadded hex, unlike the 16-bit suffix of image
  // names.
  EXPECT_EQ(sync_filename_for(text), fmt::format("text_20260314_{:x}.txt", content::hash_bytes("hello")));

  auto img = [](std::string mime) { return ClipContent::image(to_bytes("pixels"), mime); };
  // Every image case uses the same bytes, so one hash suffix serves all the MIME types below.
  auto h = low16(img("image/png"));
  // The extension is the part after "image/", with "jpeg" giving "jpg" and "x-png" giving "png". A
  // value without that prefix, such as "bitmap", is used whole, and "svg+xml" is kept as written.
  struct ImageCase {
    const char* mime;
    std::string name;
  } images[] = {
      {"image/png", "img_20260314_" + h + ".png"},       {"image/jpeg", "img_20260314_" + h + ".jpg"},
      {"image/jpg", "img_20260314_" + h + ".jpg"},       {"image/webp", "img_20260314_" + h + ".webp"},
      {"image/svg+xml", "img_20260314_" + h + ".svg+xml"}, {"bitmap", "img_20260314_" + h + ".bitmap"},
      {"image/x-png", "img_20260314_" + h + ".png"},
  };
  for (const auto& c : images) EXPECT_EQ(sync_filename_for(img(c.mime)), c.name) << c.mime;

  // File names are sanitised and prefixed with the date and "_". Spaces, brackets, slashes,
  // backslashes, colons and tabs become "_", and a name that sanitises to nothing becomes "file".
  // A name already in the dated shape is kept without a second prefix, but "20250101__x" fails the
  // shape and gets one. Of the non-ASCII cases, the first two keep their bytes, while the last has
  // its sequence replaced by a single "_".
  struct FileCase {
    const char* name;
    const char* saved;
  } files[] = {
      {"my report (1).pdf", "20260314_my_report__1_.pdf"},
      {"***", "20260314_file"},
      {"", "20260314_file"},
      {"../x", "20260314_.._x"},
      {"a/b\\c:d", "20260314_a_b_c_d"},
      {"20250101_notes.txt", "20250101_notes.txt"},
      {"20250101__x", "20260314_20250101__x"},
      {"h\xC3\xA9llo w\xC3\xB6rld.txt", "20260314_h\xC3\xA9llo_w\xC3\xB6rld.txt"},
      {"\xE6\x97\xA5\xE6\x9C\xAC.txt", "20260314_\xE6\x97\xA5\xE6\x9C\xAC.txt"},
      {"a\xF0\x9F\x98\x80" "b", "20260314_a_b"},
      {"tab\there", "20260314_tab_here"},
  };
  for (const auto& c : files) EXPECT_EQ(sync_filename_for(file_named(c.name)), c.saved) << c.name;
}

TEST(SyncFilename, HashIsHexWithoutLeadingZerosAndImageHashKeepsThem) {
  test::ScopedManualClock clock(kPi);
  // Find items whose hashes show the padding rules: low 16 bits below 0x1000.
  for (int i = 0; i < 5000; ++i) {
    // Tries inputs in turn until one has low 16 bits below 0x1000, which must print with a leading
    // zero; it checks that name once and then stops.
    auto c = ClipContent::image(to_bytes(std::to_string(i)), "image/png");
    if ((content::hash_bytes(c.data) & 0xFFFF) < 0x1000) {
      auto name = sync_filename_for(c);
      // Offset 13 lies just past "img_", the eight-digit date and "_", so it holds the first hex
      // digit. The length check confirms that all four digits were kept.
      EXPECT_EQ(name.substr(13, 1), "0") << name;
      EXPECT_EQ(name.size(), std::string("img_20260314_0000.png").size());
      break;
    }
  }
  auto t = ClipContent::text("abc");
  // The text hash is printed with {:x}, so it has no fixed width and no zero padding.
  EXPECT_EQ(sync_filename_for(t), "text_20260314_4aa3e4b34416e6c9.txt");
}

TEST(SyncFilename, DateIsTheMomentOfNamingAndClampsBefore1970) {
  test::ScopedManualClock clock(kPi);
  auto item = file_named("a.txt");
  // The date is read from the clock each time sync_filename_for runs, so moving the clock renames
  // the same item.
  EXPECT_EQ(sync_filename_for(item), "20260314_a.txt");
  clock->set_wall(runtime_defaults::WallTime(std::chrono::seconds(1798761599)));
  EXPECT_EQ(sync_filename_for(item), "20261231_a.txt");
  // A wall time three days before the epoch neither wraps nor goes negative; the date stamp clamps
  // to the epoch's first day.
  clock->set_wall(runtime_defaults::WallTime(std::chrono::seconds(-86400 * 3)));
  EXPECT_EQ(sync_filename_for(item), "19700101_a.txt");
}

// Each case runs the sanitiser and both predicates on the same raw name. In these cases, the
// sanitiser trims leading and trailing "_" and turns spaces into "_". The file shape needs eight
// digits, "_" and a remainder, and it fails wherever sanitising would change the name or its
// remainder. Sync names are the shaped ones plus the case-sensitive "img_" and "text_" prefixes,
// which is why "IMG_1234.png" is not one.
TEST(FileNameRules, ShapeSanitiserAndSyncNames) {
  struct Case {
    const char* name;
    const char* sanitised;
    bool shape;
    bool sync_name;
  } cases[] = {
      {"20250101_notes.txt", "20250101_notes.txt", true, true},
      {"2025010_x", "2025010_x", false, false},       // seven digits
      {"20250101x", "20250101x", false, false},       // no "_"
      {"20250101_", "20250101", false, false},        // empty remainder
      {"20250101__x", "20250101__x", false, false},   // remainder "_x" loses its "_"
      {"20250101_x_", "20250101_x", false, false},
      {"20250101_a b", "20250101_a_b", false, false},
      {"2025a101_x", "2025a101_x", false, false},
      {"img_anything", "img_anything", false, true},
      {"text_", "text", false, true},
      {"IMG_1234.png", "IMG_1234.png", false, false},
      {"__a__", "a", false, false},
      {"..", "..", false, false},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sanitiser itself has no fallback: "" stays "" and ".." is left untouched. The "file"
    // default seen above belongs to sync_filename_for.
    EXPECT_EQ(sanitize_filename(c.name), c.sanitised);
    EXPECT_EQ(has_file_sync_shape(c.name), c.shape);
    EXPECT_EQ(is_quillmet_sync_name(c.name), c.sync_name);
  }
}

TEST(DateTime, CalendarOfUnixSeconds) {
  struct Case {
    std::uint64_t secs;
    DateTime want;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {951868799, {2000, 2, 29, 23, 59, 59}},  // 2000 is a leap year (divisible by 400)
      {1709164800, {2024, 2, 29, 0, 0, 0}},
      {4107542400, {2100, 3, 1, 0, 0, 0}},     // 2100 is not
      {1798761599, {2026, 12, 31, 23, 59, 59}},
  };
  // Converts seconds since the epoch to a UTC calendar date and time. The cases cover the epoch,
  // two leap days and the century rule that skips the leap day in 2100.
  for (const auto& c : cases) EXPECT_EQ(datetime_of_unix_secs(c.secs), c.want) << c.secs;
  test::ScopedManualClock clock(kPi);
  // unix_to_datetime takes no argument and reads the wall clock, here the manual one set to kPi.
  EXPECT_EQ(unix_to_datetime(), (DateTime{2026, 3, 14, 12, 0, 0}));
}

TEST(Locations, FollowTheHomeDirectory) {
  test::TempDir home;
  // HOME points at a fresh temporary directory, and each location below is derived from it when
  // called.
  ScopedEnv h("HOME", home.path().string());
  EXPECT_EQ(quillmet_dir(), home.path() / ".quillmet");
  EXPECT_EQ(sync_save_dir(), home.path() / ".quillmet" / "sync");
  EXPECT_EQ(dns_cache_file(), home.path() / ".quillmet" / "dns_cache.json");

  struct Tilde {
    const char* text;
    std::filesystem::path want;
  } tildes[] = {
      {"~", "~"},
      {"~bob/x", "~bob/x"},
      {"/abs/path", "/abs/path"},
      {"~/Downloads", home.path() / "Downloads"},
      {"a/~/b", "a/~/b"},
  };
  // Only a leading "~/" is expanded. A bare "~", a "~user" form and a "~" inside the path stay
  // literal.
  for (const auto& c : tildes) EXPECT_EQ(expand_tilde(c.text), c.want) << c.text;

  EXPECT_EQ(relative_path(home.path() / "a" / "b.txt"), "~/a/b.txt");
  // The home directory itself maps to "~/", keeping the trailing slash.
  EXPECT_EQ(relative_path(home.path()), "~/");
  EXPECT_EQ(relative_path("/elsewhere/x"), "/elsewhere/x");
  // A sibling whose name merely begins with the home's name is not under it.
  EXPECT_EQ(relative_path(home.path().string() + "2/x"), home.path().string() + "2/x");
}

TEST(Locations, ControlSocketPath) {
  {
    ScopedEnv s("QUILLMET_SOCKET", std::nullopt);
    EXPECT_EQ(control_socket_path(), "/tmp/quillmet.sock");
  }
  {
    // A variable that is set but empty is returned as is rather than falling back to the default
    // path.
    ScopedEnv s("QUILLMET_SOCKET", "");
    EXPECT_EQ(control_socket_path(), "");
  }
  {
    ScopedEnv s("QUILLMET_SOCKET", "/run/q.sock");
    EXPECT_EQ(control_socket_path(), "/run/q.sock");
  }
}

TEST(IsWithin, ComparesWholeComponentsAfterResolvingDotDot) {
  std::filesystem::path sync = "/h/.quillmet/sync";
  struct Case {
    const char* path;
    bool inside;
  } cases[] = {
      {"/h/.quillmet/sync/a.png", true},
      {"/h/.quillmet/sync/sub/./b.txt", true},
      {"/h/.quillmet/sync", true},
      {"/h/.quillmet/sync/", true},
      {"/h/.quillmet/sync2/a.png", false},
      {"/h/.quillmet/syn", false},
      {"/h/.quillmet/sync/../secret.png", false},
      {"/h/.quillmet/sync/a/../../sync2/x", false},
      {"/h/.quillmet/sync/a/../b.png", true},
      {"/etc/passwd", false},
  };
  // None of these paths exist, so "." and ".." are resolved on the text. The result must equal the
  // base or continue it with whole components. That makes "sync2" and "syn" outside, while a
  // trailing "/" on the base itself is still inside.
  for (const auto& c : cases) EXPECT_EQ(is_within(c.path, sync), c.inside) << c.path;
}

}  // namespace
}  // namespace quillmet::paths
