/*
 * Tests the breadcrumb store: a ring keeping the newest 64 entries and a sticky set of at most 16
 * distinct pairs. read_recent merges both in time order. It also covers per-site rate limiting,
 * per-slot sequence checks, and milliseconds counted from a start instant. The fixture pins that
 * instant to the manual clock, so every timestamp equals the clock's advance in ms.
 */
#include "diagnostics/breadcrumbs.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/clock.hpp"

namespace quillmet::diagnostics::breadcrumbs {
namespace {

using namespace std::chrono_literals;

// Static texts for the pushes (the store references, never copies).
const std::vector<std::string>& names() {
  // Built once in a function-local static, so the 200 texts outlive every store that points into
  // them.
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 200; ++i) out.push_back("e" + std::to_string(i));
    return out;
  }();
  return v;
}

class BreadcrumbsTest : public ::testing::Test {
 protected:
  // The start instant can be set only once, so it is reset first and then fixed at the manual
  // clock's time zero.
  void SetUp() override {
    reset_start_instant_for_test();
    set_start_instant(runtime_defaults::monotonic_now());
  }
  // Clears the instant so the next test can fix its own.
  void TearDown() override { reset_start_instant_for_test(); }
  test::ScopedManualClock clock;
  std::unique_ptr<Breadcrumbs> crumbs = std::make_unique<Breadcrumbs>();
  std::array<Breadcrumb, kReadOut> out{};
};

TEST_F(BreadcrumbsTest, EmptyReadsNothing) { EXPECT_EQ(crumbs->read_recent(out), 0u); }

// Ring entries e1 to e100 land at 1 to 100 ms. Only the newest 64, e37 to e100, remain, plus the
// two sticky entries: 66 in all.
TEST_F(BreadcrumbsTest, RingKeepsTheNewest64PlusStickySortedByTime) {
  crumbs->record_sticky("gui", "setup-start");
  for (int i = 1; i <= 100; ++i) {
    clock->advance(1ms);
    crumbs->record("test", names()[i]);
  }
  crumbs->record_sticky("hub", "connected");
  auto n = crumbs->read_recent(out);
  ASSERT_EQ(n, 66u);
  EXPECT_EQ(out[0].event, "setup-start");
  EXPECT_EQ(out[0].monotonic_ms, 0u);
  for (int i = 0; i < 63; ++i) {
    EXPECT_EQ(out[1 + i].event, names()[37 + i]);
    EXPECT_EQ(out[1 + i].monotonic_ms, static_cast<std::uint64_t>(37 + i));
  }
  // Equal times: the sticky entry stays before the ring entry.
  EXPECT_EQ(out[64].event, "connected");
  EXPECT_EQ(out[65].event, "e100");
  EXPECT_EQ(out[65].monotonic_ms, 100u);
}

// A repeated pair is stored once. The 20 new pairs would make 21, so only e0 to e14 join
// setup-start, and later pairs are dropped rather than swapped in. All sit at time 0 and keep
// insertion order.
TEST_F(BreadcrumbsTest, StickyKeepsOneOfEachPairAndAtMost16) {
  crumbs->record_sticky("gui", "setup-start");
  crumbs->record_sticky("gui", "setup-start");
  EXPECT_EQ(crumbs->read_recent(out), 1u);
  for (int i = 0; i < 20; ++i) crumbs->record_sticky("s", names()[i]);
  EXPECT_EQ(crumbs->read_recent(out), 16u);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_TRUE(crumbs->sticky.try_read_index(i)) << i;
  EXPECT_FALSE(crumbs->sticky.try_read_index(16));
  EXPECT_EQ(out[15].event, "e14");  // the 17th distinct pair was dropped
}

// A site stamp of 0 means never recorded, so a record at time 0 stores 1. A later record passes
// only once the clock is 60,000 ms past the stamp, which first happens here at 60,001 ms.
TEST_F(BreadcrumbsTest, RateLimitedPerSiteOnTheClock) {
  std::atomic<std::uint64_t> site_a{0}, site_b{0};
  crumbs->record_rate_limited(site_a, "clipboard", "read-start");  // at time 0: stamp 1
  EXPECT_EQ(site_a.load(), 1u);
  crumbs->record_rate_limited(site_b, "clipboard", "read-start");  // another site is independent
  clock->advance(59'999ms);
  crumbs->record_rate_limited(site_a, "clipboard", "read-start");  // 59,998 ms after the stamp
  EXPECT_EQ(crumbs->read_recent(out), 2u);
  clock->advance(1ms);
  crumbs->record_rate_limited(site_a, "clipboard", "read-start");  // 59,999 after stamp 1
  EXPECT_EQ(crumbs->read_recent(out), 2u);
  clock->advance(1ms);
  crumbs->record_rate_limited(site_a, "clipboard", "read-start");  // 60,000 after the stamp
  ASSERT_EQ(crumbs->read_recent(out), 3u);
  EXPECT_EQ(out[2].monotonic_ms, 60'001u);
  EXPECT_EQ(site_a.load(), 60'001u);
}

TEST_F(BreadcrumbsTest, SlotBeingWrittenOrOverwrittenIsSkipped) {
  crumbs->record("a", "one");
  Slot& slot = crumbs->ring.slots[0];
  // A committed read needs the slot's sequence to equal the expected value exactly.
  ASSERT_TRUE(try_read_committed_slot(slot, 2));
  slot.sequence.store(3);  // a writer is in the middle of the next push into this slot
  EXPECT_FALSE(try_read_committed_slot(slot, 2));
  EXPECT_FALSE(try_read_committed_slot(slot, 4));
  EXPECT_EQ(crumbs->read_recent(out), 0u);
  // A default slot holds no texts and does not count as an entry, even at sequence 0.
  Slot never;
  EXPECT_FALSE(try_read_committed_slot(never, 0));  // no texts: not an entry
}

// A second set_start_instant is ignored, so times keep counting from the first one.
TEST_F(BreadcrumbsTest, MonotonicMsFollowsTheStartInstant) {
  EXPECT_EQ(monotonic_ms_now(), 0u);
  clock->advance(1500ms);
  EXPECT_EQ(monotonic_ms_now(), 1500u);
  set_start_instant(runtime_defaults::monotonic_now());  // already fixed: no change
  EXPECT_EQ(monotonic_ms_now(), 1500u);
}

}  // namespace
}  // namespace quillmet::diagnostics::breadcrumbs
