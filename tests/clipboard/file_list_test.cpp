/*
 * Tests the file-list path of the clipboard backends. admit_and_read_capped admits only regular
 * files up to a byte limit. parse_file_uris turns a text/uri-list into existing local paths.
 * content_from_files turns one listed file into an item, falls back on an empty list or a failed
 * read, and refuses several files or oversize ones. LimitGuard swaps the shared
 * FILE_READ_LIMIT_BYTES for one test and restores it, so tests stay independent of each other.
 */
#include "clipboard/file_list.hpp"

#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "clipboard/clipboard_size_policy.hpp"
#include "logging/log.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::clipboard {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

class LimitGuard {
 public:
  // exchange stores the new limit and returns the old one in one step.
  explicit LimitGuard(std::uint64_t limit) : old_(FILE_READ_LIMIT_BYTES.exchange(limit)) {}
  // Runs even when an assertion ends the test early, so a later test never inherits this limit.
  ~LimitGuard() { FILE_READ_LIMIT_BYTES = old_; }

 private:
  std::uint64_t old_;
};

TEST(CappedRead, AdmitsOnlyRegularFilesUpToTheLimit) {
  test::TempDir dir;
  write(dir / "ten", "0123456789");
  write(dir / "empty", "");
  // The link is followed to "ten". The dangling link fails as an I/O error carrying the system's
  // message, not as a refusal.
  fs::create_symlink(dir / "ten", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  using clipboard_size_policy::admit_and_read_capped;
  using Kind = clipboard_size_policy::CappedReadError::Kind;

  struct Case {
    fs::path path;
    std::uint64_t limit;
    // A set size expects success with that many bytes; otherwise kind and display give the
    // expected failure.
    std::optional<std::size_t> size;  // bytes read, or the failure below
    Kind kind;
    std::string display;
  } cases[] = {
      {dir / "ten", 10, 10, {}, ""},
      {dir / "ten", 9, {}, Kind::TooLarge, "file too large (limit 9 bytes)"},
      {dir / "ten", UINT64_MAX, 10, {}, ""},
      {dir / "empty", 0, 0, {}, ""},
      {dir / "ten", 0, {}, Kind::TooLarge, "file too large (limit 0 bytes)"},
      {dir / "link", 10, 10, {}, ""},
      {dir / "dangling", 10, {}, Kind::Io, "No such file or directory"},
      {dir / "missing", 10, {}, Kind::Io, "No such file or directory"},
      {dir.path(), 10, {}, Kind::Refused, "refusing to read: not a regular file"},
      {"/dev/zero", UINT64_MAX, {}, Kind::Refused, "refusing to read: not a regular file"},
      {dir / "fifo", 10, {}, Kind::Refused, "refusing to read: not a regular file"},
  };
  for (const auto& c : cases) {
    // One loop runs every case, so the path and limit name the failing one.
    SCOPED_TRACE(c.path.string() + " limit " + std::to_string(c.limit));
    auto r = admit_and_read_capped(c.path, c.limit);
    if (c.size) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->size(), *c.size);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
}

TEST(ParseFileUris, KeepsExistingLocalPathsInOrder) {
  test::TempDir dir;
  write(dir / "a b.txt", "x");
  write(dir / "A", "x");
  write(dir / "%zz", "x");
  write(dir / "end%", "x");
  write(dir / "+f", "x");
  write(dir / "p\x0f", "x");
  auto base = "file://" + dir.path().string();
  std::string list = "copy\n# a comment\n\n" + base + "/a%20b.txt\r\n" + "cut\n" + "http://example.com/x\n" +
                     base + "/%41\n" + base + "/%zz\n" + base + "/end%\n" + base + "/gone.txt\n" +
                     "FILE://" + dir.path().string() + "/A\n" + base + "/%2Bf\n" + base + "/p%+f";
  // Non-file lines ("copy", "cut", the comment, the blank line, the http URI) and the missing
  // gone.txt are dropped. "%20" and "%2B" decode, while "%zz" and a trailing "%" stay literal.
  auto paths = parse_file_uris(list);
  std::vector<fs::path> want{dir / "a b.txt", dir / "A", dir / "%zz", dir / "end%", dir / "+f", dir / "p\x0f"};
  EXPECT_EQ(paths, want);
}

TEST(ParseFileUris, PercentEscapesOfInvalidUtf8AreReplaced) {
  test::TempDir dir;
  write(dir / "\xEF\xBF\xBD", "x");
  // %FF is not valid UTF-8, so it becomes U+FFFD, whose UTF-8 bytes EF BF BD name the file written
  // above.
  EXPECT_EQ(parse_file_uris("file://" + dir.path().string() + "/%FF"), std::vector<fs::path>{dir / "\xEF\xBF\xBD"});
}

TEST(ContentFromFiles, OneFileBecomesAnItemUnderTheLimit) {
  test::TempDir dir;
  write(dir / "report.pdf", "12345");
  // The limit equals the file's 5 bytes, so the read is admitted; the item's type takes the file's
  // base name.
  LimitGuard limit(5);
  auto out = content_from_files({dir / "report.pdf"}, "X11Clipboard");
  ASSERT_EQ(out.kind, FilesOutcome::Kind::Content);
  EXPECT_EQ(out.content.content_type, ContentType::file("report.pdf"));
  EXPECT_EQ(out.content.data, to_bytes("12345"));

  // An empty list falls back instead of being refused.
  EXPECT_EQ(content_from_files({}, "X11Clipboard").kind, FilesOutcome::Kind::Fallback);
  // Two files: refused without reading either (neither exists, which would otherwise matter).
  EXPECT_EQ(content_from_files({dir / "nope1", dir / "nope2"}, "X11Clipboard").kind, FilesOutcome::Kind::Refused);
  // A file that vanished between listing and reading: fall back to text.
  logging::Capture log;
  EXPECT_EQ(content_from_files({dir / "vanished"}, "X11Clipboard").kind, FilesOutcome::Kind::Fallback);
  // The warning starts with the backend name passed as the second argument.
  EXPECT_TRUE(log.contains(logging::Level::Warn, "X11Clipboard: failed to read file from clipboard: "));
}

TEST(ContentFromFiles, OversizedFilesAreRefusedAndWarnedOncePerFileAndSize) {
  test::TempDir dir;
  write(dir / "big", "123456");
  write(dir / "other", "1234567");
  LimitGuard limit(5);
  logging::Capture log;
  const std::string warn_big = "X11Clipboard: file on clipboard too large (6 bytes > 5 bytes limit)";
  EXPECT_EQ(content_from_files({dir / "big"}, "X11Clipboard").kind, FilesOutcome::Kind::Refused);
  EXPECT_EQ(content_from_files({dir / "big"}, "X11Clipboard").kind, FilesOutcome::Kind::Refused);
  // Refusing the same file at the same size twice logs only one warning.
  EXPECT_EQ(log.count(warn_big), 1u);
  EXPECT_EQ(content_from_files({dir / "other"}, "X11Clipboard").kind, FilesOutcome::Kind::Refused);
  EXPECT_EQ(log.count("(7 bytes > 5 bytes limit)"), 1u);
  EXPECT_EQ(content_from_files({dir / "big"}, "X11Clipboard").kind, FilesOutcome::Kind::Refused);
  // Once a different file has warned, the big file's warning appears again, so only a repeat of
  // the latest warning is held back.
  EXPECT_EQ(log.count(warn_big), 2u);
}

TEST(ContentFromFiles, DirectoriesAndDevicesAreRefusedWithoutReading) {
  test::TempDir dir;
  logging::Capture log;
  // A directory is refused by its type, before any read.
  EXPECT_EQ(content_from_files({dir.path()}, "WaylandClipboard").kind, FilesOutcome::Kind::Refused);
  // The reported size of a refused special file is at least the limit + 1.
  EXPECT_EQ(content_from_files({"/dev/zero"}, "WaylandClipboard").kind, FilesOutcome::Kind::Refused);
  // No LimitGuard is active here, and the logged limit is UINT64_MAX. The size shown for /dev/zero
  // stays at that maximum instead of wrapping past it.
  EXPECT_TRUE(log.contains("file on clipboard too large (18446744073709551615 bytes > 18446744073709551615 bytes limit)"));
}

TEST(ContentFromFiles, NameThatIsNotUtf8BecomesUnknown) {
  test::TempDir dir;
  write(dir / "bad\xFFname", "x");
  auto out = content_from_files({dir / "bad\xFFname"}, "X11Clipboard");
  ASSERT_EQ(out.kind, FilesOutcome::Kind::Content);
  // A base name that is not valid UTF-8 is named "unknown" instead of being converted.
  EXPECT_EQ(out.content.content_type, ContentType::file("unknown"));
}

}  // namespace
}  // namespace quillmet::clipboard
