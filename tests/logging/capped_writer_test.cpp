/*
 * Tests CappedLogWriter, which writes one log file up to a per-file limit, rotates it into
 * numbered backups (.1 is the newest), and keeps the whole set under a total limit. Limits come
 * from the two caps given to open. open also removes stale backups, rotates an over-full current
 * file and prunes by total size. Later writes split at the file limit and rotate.
 */
#include "logging/capped_writer.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace quillmet::logging {
namespace {

namespace stdfs = std::filesystem;

// Reads the whole file as raw bytes for exact comparison.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file's contents. Binary mode keeps the bytes exactly as given.
void put(const stdfs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

TEST(CappedLogWriter, LimitsFromCaps) {
  test::TempDir dir;
  struct Case {
    std::uint64_t total, file;
    std::uint64_t total_limit, file_limit, kept;
  };
  // The total is raised to at least 1024 and the file limit to at least 256, and the file limit
  // never exceeds the total. Files kept is the total over the file limit rounded up, for example
  // 1024/300 = 3.41 gives 4.
  const Case cases[] = {
      {100u << 20, 20u << 20, 100u << 20, 20u << 20, 5},
      {100u << 20, 50u << 20, 100u << 20, 50u << 20, 2},
      {10u << 20, 10u << 20, 10u << 20, 10u << 20, 1},
      {10, 10, 1024, 256, 4},        // floors
      {2048, 4096, 2048, 2048, 1},   // file limit never above total
      {1000, 300, 1024, 300, 4},     // rounded up
  };
  for (const auto& c : cases) {
    auto w = CappedLogWriter::open(dir / "quillmet.log", c.total, c.file);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->total_limit(), c.total_limit) << c.total << "/" << c.file;
    EXPECT_EQ(w->file_limit(), c.file_limit) << c.total << "/" << c.file;
    EXPECT_EQ(w->files_kept(), c.kept) << c.total << "/" << c.file;
  }
}

TEST(CappedLogWriter, EffectiveFileCap) {
  constexpr std::uint64_t M = 1 << 20;
  struct Case {
    std::uint64_t total, file, cap;
  };
  // A file cap below 20 MB is raised to 20 MB, and the result never exceeds the total. For
  // example, (100 MB, 5 MB) gives 20 MB and (10 MB, 20 MB) gives 10 MB.
  const Case cases[] = {
      {100 * M, 20 * M, 20 * M}, {100 * M, 5 * M, 20 * M}, {100 * M, 50 * M, 50 * M},
      {10 * M, 20 * M, 10 * M},  {100 * M, 500 * M, 100 * M},
  };
  for (const auto& c : cases) EXPECT_EQ(effective_file_cap(c.total, c.file), c.cap) << c.total << " " << c.file;
}

TEST(CappedLogWriter, RecordCrossingTheLimitIsSplitAcrossTheRotation) {
  test::TempDir dir;
  auto path = dir / "quillmet.log";
  // Limits 1024/256: each file holds 256 bytes and four files are kept.
  auto w = CappedLogWriter::open(path, 1024, 256);
  ASSERT_TRUE(w);
  std::string first(200, 'a');
  std::string record = std::string(56, 'b') + std::string(44, 'c');
  // After 200 bytes, the 100-byte record has room for only 56. Those 56 fill the file to 256, the
  // file rotates, and the remaining 44 start the new file. write still reports all 100 bytes.
  ASSERT_EQ(w->write(first).value(), 200u);
  ASSERT_EQ(w->write(record).value(), 100u);
  EXPECT_EQ(slurp(dir / "quillmet.log.1"), first + std::string(56, 'b'));
  EXPECT_EQ(stdfs::file_size(dir / "quillmet.log.1"), 256u);
  EXPECT_EQ(slurp(path), std::string(44, 'c'));
  EXPECT_EQ(w->current_size(), 44u);

  // Exactly filling the file does not rotate yet; the next byte does.
  ASSERT_TRUE(w->write(std::string(212, 'd')));
  EXPECT_FALSE(stdfs::exists(dir / "quillmet.log.2"));
  ASSERT_TRUE(w->write("e"));
  EXPECT_EQ(stdfs::file_size(dir / "quillmet.log.2"), 256u);
  EXPECT_EQ(slurp(path), "e");

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The log file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CappedLogWriter, RotationShiftsBackupsAndDropsTheOldest) {
  test::TempDir dir;
  auto path = dir / "quillmet.log";
  // Four files kept means the current file plus backups .1 to .3, so rotating pushes .3 out.
  auto w = CappedLogWriter::open(path, 1024, 256);  // files kept 4: backups 1..3
  ASSERT_TRUE(w);
  put(dir / "quillmet.log.1", "one");
  put(dir / "quillmet.log.2", "two");
  put(dir / "quillmet.log.3", "three");
  ASSERT_TRUE(w->write("current"));
  ASSERT_TRUE(w->rotate());
  EXPECT_EQ(slurp(dir / "quillmet.log.1"), "current");
  EXPECT_EQ(slurp(dir / "quillmet.log.2"), "one");
  EXPECT_EQ(slurp(dir / "quillmet.log.3"), "two");
  EXPECT_FALSE(stdfs::exists(dir / "quillmet.log.4"));
  EXPECT_EQ(slurp(path), "");
  EXPECT_EQ(w->current_size(), 0u);
}

TEST(CappedLogWriter, SingleFileStartsAfreshWithoutBackup) {
  test::TempDir dir;
  auto path = dir / "quillmet.log";
  auto w = CappedLogWriter::open(path, 1024, 4096);
  ASSERT_TRUE(w);
  // The 4096 file cap is clamped to the 1024 total, so 1024/1024 gives one file. An overflow then
  // truncates the current file instead of making a backup.
  ASSERT_EQ(w->files_kept(), 1u);
  ASSERT_TRUE(w->write(std::string(1024, 'x')));
  ASSERT_TRUE(w->write("y"));
  EXPECT_EQ(slurp(path), "y");
  EXPECT_FALSE(stdfs::exists(dir / "quillmet.log.1"));
}

TEST(CappedLogWriter, OpenDropsStaleBackupsAndRotatesAFullFile) {
  test::TempDir dir;
  auto path = dir / "quillmet.log";
  // 300 bytes already exceeds the 256 limit, so open rotates it straight to .1. That rotation
  // moves the existing .2 to .3.
  put(path, std::string(300, 'f'));  // above the file limit
  // Index 7 is beyond the three backups kept, so open deletes it. The non-numeric ".old" is not a
  // backup and is left alone.
  put(dir / "quillmet.log.7", "stale");
  put(dir / "quillmet.log.old", "not a backup");
  put(dir / "quillmet.log.2", "two");
  auto w = CappedLogWriter::open(path, 1024, 256);
  ASSERT_TRUE(w);
  EXPECT_FALSE(stdfs::exists(dir / "quillmet.log.7"));
  EXPECT_TRUE(stdfs::exists(dir / "quillmet.log.old"));
  EXPECT_EQ(slurp(dir / "quillmet.log.1"), std::string(300, 'f'));
  EXPECT_EQ(slurp(dir / "quillmet.log.3"), "two");
  EXPECT_EQ(w->current_size(), 0u);
}

TEST(CappedLogWriter, PruneDeletesHighestBackupsUntilUnderTotal) {
  test::TempDir dir;
  auto path = dir / "quillmet.log";
  // 3 × 600 = 1800 bytes exceeds 1024. Deleting .3 leaves 1200, still too much, and deleting .2
  // leaves 600, so only .1 survives.
  put(dir / "quillmet.log.1", std::string(600, '1'));
  put(dir / "quillmet.log.2", std::string(600, '2'));
  put(dir / "quillmet.log.3", std::string(600, '3'));
  auto w = CappedLogWriter::open(path, 1024, 256);
  ASSERT_TRUE(w);
  EXPECT_TRUE(stdfs::exists(dir / "quillmet.log.1"));
  EXPECT_FALSE(stdfs::exists(dir / "quillmet.log.2"));
  EXPECT_FALSE(stdfs::exists(dir / "quillmet.log.3"));
}

TEST(CappedLogWriter, CollectBackupIndices) {
  test::TempDir dir;
  // Only an all-digit suffix, optionally led by one '+', counts, so "+2" gives 2. The result is
  // sorted numerically, which puts 10 after 3. "x", an empty suffix, "1.gz", other base names and
  // the bare log name are skipped.
  for (auto name : {"quillmet.log.3", "quillmet.log.10", "quillmet.log.+2", "quillmet.log.x", "quillmet.log.",
                    "quillmet.log.1.gz", "other.log.4", "quillmet.log"}) {
    put(dir / name, "");
  }
  auto got = collect_backup_indices(dir.path(), "quillmet.log");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::uint64_t>{2, 3, 10}));
  // A missing directory is an error, not an empty list.
  EXPECT_FALSE(collect_backup_indices(dir / "missing", "quillmet.log"));
}

TEST(CappedLogWriter, WriteWithoutFileFailsAndRecovers) {
  test::TempDir dir;
  auto path = dir / "quillmet.log";
  auto w = CappedLogWriter::open(path, 1024, 256);
  ASSERT_TRUE(w);
  // With the file closed, write fails with a message instead of writing anywhere. Reopening
  // truncated makes it usable again.
  w->close_current_file();
  auto r = w->write("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "log file not open");
  ASSERT_TRUE(w->reopen_current_truncated());
  EXPECT_TRUE(w->write("x"));
}

}  // namespace
}  // namespace quillmet::logging
