/*
 * Exercises FileSyncManager and the retention cleanup against real files in a temporary directory.
 * The FileSync fixture points HOME at a TempDir so the sync folder lands inside it. Its TearDown
 * clears the process-wide free-space probe and the clipboard cache so no override leaks into the
 * next test. The Retention fixture pins the manual clock at 1,800,000,000 seconds and resets the
 * growth-warning throttle before each test. Its helper builds files with a chosen modification
 * time and a sparse size.
 */
#include "sync/file_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "clipboard_cache.hpp"
#include "logging/log.hpp"
#include "support/clock.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::sync {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

class FileSync : public ::testing::Test {
 protected:
  test::TempDir home;
  // Members initialise in declaration order, so home exists before HOME is pointed at it and
  // before folder is derived from it.
  test::ScopedEnv env{"HOME", home.path().string()};
  fsys::path folder = home.path() / ".quillmet" / "sync";
  void TearDown() override {
    // The probe override is static, so leaving it set would change the disk check in every later
    // test.
    FileSyncManager::set_free_space_probe_for_test(nullptr);
    clipboard_cache::reset_for_test();
  }
  std::size_t regular_files() {
    std::size_t n = 0;
    // Counts only regular files that are not symlinks, so the latest.* links do not inflate the
    // count of saved files.
    for (auto& e : fsys::directory_iterator(folder))
      if (e.is_regular_file() && !e.is_symlink()) ++n;
    return n;
  }
};

TEST_F(FileSync, DisabledManagerTouchesNothing) {
  // With the second constructor argument false, sync_content fails before the sync folder is ever
  // created.
  FileSyncManager m(folder, false, false);
  auto r = m.sync_content(ClipContent::text("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to save image: File sync disabled");
  EXPECT_FALSE(fsys::exists(folder));
}

TEST_F(FileSync, DiskSpaceCheck) {
  FileSyncManager m(folder, true, false);
  auto item = ClipContent::text("hello");
  // The requirement is the 5 content bytes plus a 1 MiB margin, 1,048,581 bytes. A probe reporting
  // one byte less is refused, while exactly that amount passes.
  const std::uint64_t needed = 5 + 1'048'576;
  FileSyncManager::set_free_space_probe_for_test([&](const fsys::path&) { return needed - 1; });
  auto refused = m.sync_content(item);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("failed to save image: Insufficient disk space: need {} bytes, have {} bytes", needed, needed - 1));
  FileSyncManager::set_free_space_probe_for_test([&](const fsys::path&) { return needed; });
  EXPECT_TRUE(m.sync_content(item));
}

TEST_F(FileSync, SameTextTwiceGivesOneFileAndLatestLinks) {
  FileSyncManager m(folder, true, true);
  auto first = m.sync_content(ClipContent::text("same words"));
  ASSERT_TRUE(first) << first.error().text();
  auto second = m.sync_content(ClipContent::text("same words"));
  ASSERT_TRUE(second);
  // Identical text yields the same returned path, so the second call reuses the existing file
  // instead of adding a copy.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(regular_files(), 1u);
  // latest.txt points at the absolute path that sync_content returned.
  EXPECT_EQ(fsys::read_symlink(folder / "latest.txt"), *first);
  // keep-clipboard remembers the path for a later paste, in its home-relative form.
  ASSERT_TRUE(clipboard_cache::get_path());
  EXPECT_EQ(clipboard_cache::get_path()->string().substr(0, 2), "~/");

  // Three JPEG signature bytes typed image/jpeg move the link to latest.jpg, so the link name
  // follows the content type.
  auto jpeg = m.sync_content(ClipContent::image(Bytes{0xFF, 0xD8, 0xFF}, "image/jpeg"));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(fsys::read_symlink(folder / "latest.jpg"), *jpeg);
}

TEST_F(FileSync, LinkReplacesARegularFileAndFallsBackToPng) {
  fsys::create_directories(folder);
  { std::ofstream(folder / "latest.png") << "not a link"; }
  // The target has no extension, so update_symlink falls back to the .png link name.
  auto target = folder / "noext";
  { std::ofstream(target) << "x"; }
  ASSERT_TRUE(FileSyncManager::update_symlink(folder, target));
  EXPECT_TRUE(fsys::is_symlink(folder / "latest.png"));
  EXPECT_EQ(fsys::read_symlink(folder / "latest.png"), target);
}

TEST_F(FileSync, VerifyAndMissingFolder) {
  fsys::create_directories(folder);
  { std::ofstream(folder / "f") << "12345"; }
  EXPECT_TRUE(FileSyncManager::verify_file(folder / "f", 5));
  EXPECT_EQ(FileSyncManager::verify_file(folder / "f", 6).error().text(),
            "failed to save image: Size mismatch: expected 6 bytes, got 5");
  EXPECT_TRUE(FileSyncManager::verify_file(folder / "gone", 1).error().text().starts_with(
      "failed to save image: Verify failed - file not found: "));
  // With the folder deleted, ensure_dir_before_write must recreate it and log a warning instead of
  // failing the write.
  fsys::remove_all(folder);
  logging::Capture cap;
  ASSERT_TRUE(FileSyncManager::ensure_dir_before_write(folder));
  EXPECT_TRUE(fsys::is_directory(folder));
  EXPECT_TRUE(cap.contains(logging::Level::Warn, "disappeared - re-creating it"));
}

TEST_F(FileSync, ReceivedPath) {
  auto item = ClipContent::image(Bytes{1}, "image/png");
  // A name already in the received img_… form shown is kept unchanged.
  EXPECT_EQ(FileSyncManager::received_path(folder, item, "img_20260314_00ab.png"), folder / "img_20260314_00ab.png");
  auto own = FileSyncManager::received_path(folder, item, "vacation photo.png");
  // A sender's own name is replaced, but the file still goes directly into the folder.
  EXPECT_NE(own.filename(), "vacation photo.png");
  EXPECT_EQ(own.parent_path(), folder);
}

// Retention --------------------------------------------------------------------------------

class Retention : public ::testing::Test {
 protected:
  test::TempDir dir;
  // now() below must stay equal to this pinned clock value, in seconds.
  test::ScopedManualClock clock{runtime_defaults::WallTime(std::chrono::seconds(1'800'000'000))};
  void SetUp() override { file_manager::reset_growth_throttle_for_test(); }

  std::uint64_t now() const { return 1'800'000'000; }
  // A file with the given modification time and a sparse size.
  fsys::path make(const std::string& name, std::uint64_t mtime, std::uint64_t size = 1) {
    auto p = dir.path() / name;
    // ftruncate sets the size without writing data, so hundreds of megabytes cost no disk space.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    struct timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    // Sets both access and modification time to mtime; the retention rules read the modification
    // time.
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return p;
  }
  // symlink_status does not follow links, so a link whose target was removed still counts as
  // present.
  bool has(const std::string& name) { return fsys::exists(fsys::symlink_status(dir.path() / name)); }
};

TEST_F(Retention, NoLimitsDeleteNothing) {
  make("a", 10);
  logging::Capture cap;
  // Zero for every limit means no limit, so nothing is removed and no summary line is logged.
  file_manager::cleanup_dir_with_retention(dir.path(), 0, 0, 0, RetentionFloor::none(), "Sync dir");
  EXPECT_TRUE(has("a"));
  EXPECT_TRUE(cap.lines().empty());
}

TEST_F(Retention, CountRuleOldestFirstAndLinksUntouched) {
  make("t10", 10);
  make("t20", 20);
  make("t30", 30);
  fsys::create_symlink(dir.path() / "t10", dir.path() / "latest.txt");
  logging::Capture cap;
  // The arguments are max_files, max_age in days and max_size in MB, matching the logged summary.
  // Three files against a limit of two remove the oldest, t10. The link survives even though its
  // target is deleted.
  file_manager::cleanup_dir_with_retention(dir.path(), 2, 0, 0, RetentionFloor::none(), "Sync dir");
  EXPECT_FALSE(has("t10"));
  EXPECT_TRUE(has("t20") && has("t30") && has("latest.txt"));
  EXPECT_TRUE(cap.contains(logging::Level::Info,
                           "Sync dir cleanup: removed 1 files (limits: max_files=2, max_age=0d, max_size=0MB, floor=None)"));
}

TEST_F(Retention, AgeThenCount) {
  // Two of five are older than a day; the count rule then marks 5 - 2 - 2 = 1 more.
  make("old1", now() - 3 * 86400);
  make("old2", now() - 2 * 86400);
  make("mid", now() - 3600);
  make("new1", now() - 60);
  make("new2", now() - 10);
  // Age is one day here: old1 and old2 fall to the age rule, leaving three files for a count limit
  // of two.
  file_manager::cleanup_dir_with_retention(dir.path(), 2, 1, 0, RetentionFloor::none(), "Sync dir");
  EXPECT_FALSE(has("old1") || has("old2") || has("mid"));
  EXPECT_TRUE(has("new1") && has("new2"));
}

TEST_F(Retention, SizeRule) {
  const std::uint64_t mb = 1'048'576;
  make("big", 100, 600 * mb);
  make("m1", 200, 300 * mb);
  make("m2", 300, 300 * mb);
  // Total is 1,200 MB against a 1,000 MB budget. Removing the oldest file, big, leaves 600 MB, so
  // m1 and m2 stay.
  file_manager::cleanup_dir_with_retention(dir.path(), 0, 0, 1000, RetentionFloor::none(), "Sync dir");
  EXPECT_FALSE(has("big"));
  EXPECT_TRUE(has("m1") && has("m2"));
}

TEST_F(Retention, FloorProtectsAndTheWarningIsThrottled) {
  const std::uint64_t mb = 1'048'576;
  // Files just created have change times of the real "now", far after the floor below.
  make("fresh1", now(), 2 * mb);
  make("fresh2", now(), 2 * mb);
  logging::Capture cap;
  // Both files changed after this floor, so both are protected and 4 MB cannot be brought under
  // the 1 MB budget.
  auto floor = RetentionFloor::since(1'000'000'000);
  for (int i = 0; i < 3; ++i)
    file_manager::cleanup_dir_with_retention(dir.path(), 0, 0, 1, floor, "Received files");
  EXPECT_TRUE(has("fresh1") && has("fresh2"));
  EXPECT_EQ(cap.count("Received files retention: cannot reclaim space - 2 protected file(s) hold 4 MB, over the 1 MB budget."), 1u);
  clock->advance(300s);
  // After 300 s the throttle lets the warning through again, carrying the count of occurrences.
  file_manager::cleanup_dir_with_retention(dir.path(), 0, 0, 1, floor, "Received files");
  EXPECT_TRUE(cap.contains("(occurrences since last warn: 3)"));
}

TEST_F(Retention, FutureModificationTime) {
  // Without a floor a future time counts as it is: the file goes last.
  make("future", now() + 7200);
  make("past", now() - 100);
  file_manager::cleanup_dir_with_retention(dir.path(), 1, 0, 0, RetentionFloor::none(), "Sync dir");
  EXPECT_TRUE(has("future"));
  EXPECT_FALSE(has("past"));
}

TEST_F(Retention, MissingFolderIsFine) {
  // A missing directory is not an error, even with every limit set.
  file_manager::cleanup_dir_with_retention(dir.path() / "nope", 1, 1, 1, RetentionFloor::none(), "Sync dir");
  EXPECT_EQ(RetentionFloor::since(12).debug(), "NotBefore(12)");
}

}  // namespace
}  // namespace quillmet::sync
