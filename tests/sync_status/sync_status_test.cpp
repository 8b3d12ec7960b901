/*
 * Tests the SyncState conversions and SyncStatus auto-reset timing on a single-threaded runtime
 * driven by a manual clock. set_with_auto_reset must be called inside a running task. Each advance
 * moves the clock and then runs whatever timers became due. The final test checks that the global
 * instance starts Idle, stamped with the clock time at first use.
 */
#include "sync_status/sync_status.hpp"

#include <gtest/gtest.h>

#include "rt/rt.hpp"
#include "support/clock.hpp"

namespace quillmet::sync_status {
namespace {

using namespace std::chrono_literals;

TEST(SyncState, TextForms) {
  struct Case {
    std::uint8_t raw;
    std::string_view text;
    std::string_view debug;
  };
  // Raw values outside 0 to 4, such as 7 and 255, read as Idle.
  const Case cases[] = {{0, "idle", "Idle"},       {1, "sending", "Sending"}, {2, "receiving", "Receiving"},
                        {3, "no_peers", "NoPeers"}, {4, "paused", "Paused"},   {7, "idle", "Idle"},
                        {255, "idle", "Idle"}};
  for (const auto& c : cases) {
    EXPECT_EQ(as_str(from_u8(c.raw)), c.text);
    EXPECT_EQ(debug_str(from_u8(c.raw)), c.debug);
  }
}

class AutoReset : public ::testing::Test {
 protected:
  test::ScopedManualClock clock;
  rt::Runtime rt{rt::Runtime::CurrentThread{}};
  SyncStatus status;

  // set_with_auto_reset spawns on the runtime that runs the caller.
  void call(SyncState s, std::chrono::milliseconds d) {
    // block_on runs the call inside a task so the reset timer is spawned on this runtime.
    rt.block_on([](SyncStatus& st, SyncState s, std::chrono::milliseconds d) -> rt::Task<void> {
      st.set_with_auto_reset(s, d);
      co_return;
    }(status, s, d));
  }
  void advance(std::chrono::milliseconds d) {
    clock->advance(d);
    // Running until idle lets timers that fell due during the advance actually fire.
    rt.run_until_idle();
  }
};

TEST_F(AutoReset, FallsBackToIdleWithoutTouchingLastChange) {
  auto before = status.change_counter();
  auto last = status.last_change_ms();
  clock->advance(10s);
  call(SyncState::Sending, 1s);
  EXPECT_EQ(status.state(), SyncState::Sending);
  advance(999ms);
  EXPECT_EQ(status.state(), SyncState::Sending);
  advance(1ms);
  EXPECT_EQ(status.state(), SyncState::Idle);
  // After the set and the automatic reset, the counter rose by one and last_change_ms still holds
  // the value read before the clock moved.
  EXPECT_EQ(status.change_counter(), before + 1);
  EXPECT_EQ(status.last_change_ms(), last);
}

TEST_F(AutoReset, LaterSetCancelsThePendingReset) {
  call(SyncState::Sending, 1s);
  advance(500ms);
  status.set(SyncState::Receiving);
  // Had the first reset survived the plain set, it would have fired inside these 2 s.
  advance(2s);
  EXPECT_EQ(status.state(), SyncState::Receiving);
}

TEST_F(AutoReset, OnlyTheLastOfTwoResetsApplies) {
  call(SyncState::Sending, 1s);
  advance(500ms);
  call(SyncState::Receiving, 1s);
  advance(500ms);  // the first reset's time: it must not fire
  EXPECT_EQ(status.state(), SyncState::Receiving);
  advance(499ms);
  EXPECT_EQ(status.state(), SyncState::Receiving);
  advance(1ms);
  EXPECT_EQ(status.state(), SyncState::Idle);
}

TEST(GlobalSyncStatus, FirstUseIsIdleAtThatMoment) {
  test::ScopedManualClock clock(runtime_defaults::WallTime(std::chrono::milliseconds(1'800'000'000'000)));
  reset_global_for_test();
  auto& g = global();
  EXPECT_EQ(g.state(), SyncState::Idle);
  EXPECT_EQ(g.change_counter(), 0u);
  // First use records the current clock time as the last change.
  EXPECT_EQ(g.last_change_ms(), 1'800'000'000'000u);
  clock->advance(3s);
  g.set(SyncState::Paused);
  EXPECT_EQ(g.last_change_ms(), 1'800'000'003'000u);
  // global() returns the same instance on every call.
  EXPECT_EQ(&global(), &g);
  reset_global_for_test();
}

}  // namespace
}  // namespace quillmet::sync_status
