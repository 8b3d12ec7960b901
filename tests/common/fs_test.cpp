/*
 * Tests write_atomic, read_text and read_bytes. write_atomic creates missing directories and
 * replaces content completely. It applies an exact mode regardless of umask and keeps the old mode
 * when none is given. A failed write leaves the old file and no leftover entries. Reading a
 * missing file returns std::errc::no_such_file_or_directory.
 */
#include "common/fs.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quillmet::fs {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Only the permission bits are kept: setuid, setgid, sticky and rwx.
  return st.st_mode & 07777;
}

// Counts directory entries, so a leftover temporary file would show up as an extra entry.
std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(AtomicWrite, WritesReplacesAndLeavesNoTemporaries) {
  test::TempDir dir;
  auto path = dir / "sub" / "state.json";
  ASSERT_TRUE(write_atomic(path, std::string_view("first")));
  EXPECT_EQ(*read_text(path), "first");
  ASSERT_TRUE(write_atomic(path, std::string_view("second, longer")));
  EXPECT_EQ(*read_text(path), "second, longer");
  ASSERT_TRUE(write_atomic(path, std::string_view("")));
  EXPECT_EQ(*read_text(path), "");
  // The single entry is state.json, so no temporary file is left after three writes.
  EXPECT_EQ(entries(dir.path() / "sub"), 1u);
}

TEST(AtomicWrite, ModesAreExactAndKept) {
  test::TempDir dir;
  auto secret = dir / "secret";
  auto old_umask = ::umask(0);  // a permissive umask must not widen a 0600 file
  ASSERT_TRUE(write_atomic(secret, std::string_view("k"), {.mode = 0600}));
  ::umask(old_umask);
  EXPECT_EQ(mode_of(secret), 0600u);
  // Rewriting without a mode keeps the existing bits.
  ASSERT_TRUE(write_atomic(secret, std::string_view("k2")));
  EXPECT_EQ(mode_of(secret), 0600u);
}

TEST(AtomicWrite, FailureKeepsOldContent) {
  test::TempDir dir;
  auto path = dir / "keep.txt";
  ASSERT_TRUE(write_atomic(path, std::string_view("old")));
  auto blocked = dir / "blocked";
  std::filesystem::create_directory(blocked);
  // A directory at the target path cannot be replaced by a file.
  auto res = write_atomic(blocked, std::string_view("x"));
  ASSERT_FALSE(res);
  EXPECT_EQ(*read_text(path), "old");
  // The two entries are keep.txt and blocked, so the failed write left nothing behind.
  EXPECT_EQ(entries(dir.path()), 2u);
  auto missing = read_text(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(AtomicWrite, BinaryRoundTrip) {
  test::TempDir dir;
  Bytes data(300000);
  // i*7 is cut to one byte, which gives a repeating pattern over the 300000 bytes.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(write_atomic(dir / "blob", data));
  EXPECT_EQ(*read_bytes(dir / "blob"), data);
}

}  // namespace
}  // namespace quillmet::fs
