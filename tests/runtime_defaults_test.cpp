/*
 * Checks the wall-clock and monotonic helpers: turning a wall time into whole Unix milliseconds
 * and seconds, reading "now" from whatever clock a test::ScopedManualClock installs, and measuring
 * elapsed time on the monotonic clock so that changes to the wall clock leave it unchanged.
 */
#include "runtime_defaults.hpp"

#include <gtest/gtest.h>

#include "support/clock.hpp"

namespace quillmet::runtime_defaults {
namespace {

using std::chrono::milliseconds;

TEST(WallClock, UnixConversions) {
  struct Case {
    WallTime t;
    std::uint64_t ms;
    std::uint64_t secs;
  };
  // Times before the epoch clamp to zero instead of wrapping, and fractions truncate: 1'999'999
  // microseconds gives 1999 ms and 1 s.
  const Case cases[] = {
      {WallTime(milliseconds(0)), 0, 0},
      {WallTime(milliseconds(1500)), 1500, 1},
      {WallTime(milliseconds(-1)), 0, 0},
      {WallTime(milliseconds(-86'400'000)), 0, 0},
      {WallTime(std::chrono::microseconds(1'999'999)), 1999, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unix_ms_of(c.t), c.ms);
    EXPECT_EQ(unix_secs_of(c.t), c.secs);
  }
}

TEST(WallClock, NowFollowsTheInstalledClock) {
  test::ScopedManualClock clock(WallTime(milliseconds(1500)));
  EXPECT_EQ(now_unix_ms(), 1500u);
  EXPECT_EQ(now_unix_secs(), 1u);
  clock->set_wall(WallTime(milliseconds(-5000)));
  EXPECT_EQ(now_unix_ms(), 0u);
  EXPECT_EQ(now_unix_secs(), 0u);
}

TEST(WallClock, RealClockIsAfter2020) { EXPECT_GT(now_unix_secs(), 1'577'836'800u); }

TEST(SafeElapsed, SaturatesAndIgnoresWallJumps) {
  test::ScopedManualClock clock;
  auto start = monotonic_now();
  // A start one second in the future yields zero rather than a negative duration.
  EXPECT_EQ(safe_elapsed(start + std::chrono::seconds(1)), Duration::zero());
  ElapsedSince since(start);
  clock->advance(std::chrono::seconds(3));
  clock->set_wall(WallTime(milliseconds(0)));
  // Moving the wall clock back or far forward has no effect, because only the advanced monotonic
  // time counts.
  EXPECT_EQ(since.safe_elapsed(), std::chrono::seconds(3));
  clock->set_wall(WallTime(std::chrono::hours(24 * 365 * 60)));
  EXPECT_EQ(since.safe_elapsed(), std::chrono::seconds(3));
}

}  // namespace
}  // namespace quillmet::runtime_defaults
