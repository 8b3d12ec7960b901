/*
 * Tests the clipboard cache. store_with_path records content together with an optional path,
 * get_path returns that path while the entry is fresh, and a manual clock drives expiry. The cache
 * state is global, so the fixture resets it before and after each test.
 */
#include "clipboard_cache.hpp"

#include <gtest/gtest.h>

#include "support/clock.hpp"

namespace quillmet::clipboard_cache {
namespace {

using namespace std::chrono_literals;

class ClipboardCache : public ::testing::Test {
 protected:
  void SetUp() override { reset_for_test(); }
  void TearDown() override { reset_for_test(); }
  test::ScopedManualClock clock;
};

TEST_F(ClipboardCache, PathIsFreshFor300Seconds) {
  store_with_path(ClipContent::text("hi"), "/home/u/.quillmet/sync/a.txt");
  clock->advance(300s);
  EXPECT_EQ(get_path(), std::filesystem::path("/home/u/.quillmet/sync/a.txt"));
  clock->advance(999ms);
  // Freshness counts whole elapsed seconds, so expiry comes only at 301 s.
  EXPECT_TRUE(get_path());  // 300.999 s is still 300 whole seconds
  clock->advance(1ms);
  EXPECT_FALSE(get_path());
}

// Storing text replaces the path entry but keeps the earlier image in the media cache. clear()
// also leaves the media cache untouched.
TEST_F(ClipboardCache, TextReplacesCacheButNotMedia) {
  store_with_path(ClipContent::image(Bytes{1}, "image/png"), "/s/img.png");
  store_with_path(ClipContent::text("t"), "/s/t.txt");
  EXPECT_EQ(get_path(), std::filesystem::path("/s/t.txt"));
  auto media = media_cache().get();
  ASSERT_TRUE(media);
  EXPECT_TRUE(media->content.content_type.is_image());
  clear();
  EXPECT_FALSE(get_path());
  EXPECT_TRUE(media_cache().get());
  // A fresh entry stored without a path offers none.
  store_with_path(ClipContent::text("no path"), std::nullopt);
  EXPECT_FALSE(get_path());
}

}  // namespace
}  // namespace quillmet::clipboard_cache
