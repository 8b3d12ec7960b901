/*
 * Tests the rt runtime primitives: timeout, spawn with failure reporting and abort, runtime
 * shutdown, watch channels, Notify, Semaphore, JoinSet, spawn_blocking and the manual clock. Tests
 * on a CurrentThread runtime step tasks with run_until_idle, so nothing runs between steps. With a
 * ScopedManualClock, sleeps and timeouts fire only when the test calls advance.
 */
#include "rt/rt.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "support/clock.hpp"

namespace quillmet::rt {
namespace {

using namespace std::chrono_literals;

// Marks `cancelled` when the sleep is cancelled, then lets the cancellation continue.
Task<int> sleep_then(Duration d, int value, std::atomic<bool>* cancelled = nullptr,
                     std::atomic<bool>* started = nullptr) {
  // started is set before the sleep so another thread can wait until the task is running.
  if (started) started->store(true);
  try {
    co_await sleep(d);
  } catch (const boost::system::system_error&) {
    // A cancelled sleep throws system_error. The flag is set and the error rethrown so the
    // cancellation still unwinds the task.
    if (cancelled) cancelled->store(true);
    throw;
  }
  co_return value;
}

TEST(Timeout, CancelsTheLosingOperation) {
  Runtime rt(2);
  std::atomic<bool> cancelled{false};
  auto r = rt.block_on([&]() -> Task<std::expected<int, Elapsed>> {
    co_return co_await timeout(20ms, sleep_then(60s, 1, &cancelled));
  }());
  ASSERT_FALSE(r);
  // The error carries the limit that elapsed, here 20 ms.
  EXPECT_EQ(r.error().limit, 20ms);
  // The timed-out operation has fully unwound by the time timeout returns.
  EXPECT_TRUE(cancelled.load());
}

TEST(Timeout, ValueWinsAndErrorsPassThrough) {
  Runtime rt(2);
  auto ok = rt.block_on(timeout(60s, sleep_then(1ms, 7)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);

  auto started = std::chrono::steady_clock::now();
  auto thrower = []() -> Task<void> {
    co_await sleep(1ms);
    throw std::runtime_error("boom");
  };
  // The exception from the inner task passes through timeout unchanged. The 30s bound is well
  // under the 60s limit.
  EXPECT_THROW(rt.block_on(timeout(60s, thrower())), std::runtime_error);
  // The error ends the wait: it does not sit out the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(Spawn, FailureIsContainedAndReported) {
  Runtime rt(2);
  std::mutex mu;
  std::vector<std::string> reports;
  // The reporter gets the task name and the exception message. It is reset to nullptr below before
  // reports and mu go out of scope.
  set_failure_reporter([&](std::string_view task, std::string_view what) {
    std::lock_guard lock(mu);
    reports.push_back(std::string(task) + ": " + std::string(what));
  });
  // Capture collects log lines so the Error-level failure line can be checked.
  logging::Capture cap;
  auto h = spawn_on(rt, "exploder", []() -> Task<int> {
    co_await sleep(1ms);
    throw std::runtime_error("escaped");
  }());
  auto outcome = rt.block_on(h.join());
  set_failure_reporter(nullptr);
  ASSERT_FALSE(outcome);
  // A task that throws joins as Failed, carrying the exception message.
  EXPECT_EQ(outcome.error().kind, JoinError::Kind::Failed);
  EXPECT_EQ(outcome.error().message, "escaped");
  EXPECT_EQ(reports, std::vector<std::string>{"exploder: escaped"});
  EXPECT_TRUE(cap.contains(logging::Level::Error, "task 'exploder' failed: escaped"));
  // The runtime still works afterwards.
  EXPECT_EQ(*rt.block_on(spawn_on(rt, "after", sleep_then(1ms, 5)).join()), 5);
}

TEST(Spawn, AbortStopsAWaitingTaskAndIsNotAFailure) {
  Runtime rt(2);
  std::atomic<bool> cancelled{false};
  std::atomic<int> reports{0};
  set_failure_reporter([&](auto, auto) { ++reports; });
  std::atomic<bool> started{false};
  auto h = spawn_on(rt, "sleeper", sleep_then(3600s, 1, &cancelled, &started));
  while (!started.load()) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(2ms);
  h.abort();
  auto outcome = rt.block_on(h.join());
  set_failure_reporter(nullptr);
  ASSERT_FALSE(outcome);
  // An abort joins as cancelled rather than Failed, and the reporter is not called.
  EXPECT_TRUE(outcome.error().is_cancelled());
  EXPECT_TRUE(cancelled.load());
  EXPECT_TRUE(h.is_finished());
  EXPECT_EQ(reports.load(), 0);
}

TEST(Spawn, AbortBeforeItRunsAndOnCurrentThreadRuntime) {
  // On a CurrentThread runtime a spawned task runs only when this thread drives the runtime.
  // Aborting before block_on means its body never runs.
  Runtime rt(Runtime::CurrentThread{});
  std::atomic<bool> ran{false};
  auto h = spawn_on(rt, "never", [](std::atomic<bool>& ran) -> Task<void> {
    ran = true;
    co_return;
  }(ran));
  h.abort();
  auto outcome = rt.block_on(h.join());
  EXPECT_FALSE(ran.load());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_cancelled());
}

TEST(Runtime, ShutdownCancelsAndJoinsEveryTask) {
  // The handles outlive the runtime, which shows they stay valid and finished after it is
  // destroyed.
  std::vector<JoinHandle<void>> handles;
  std::atomic<int> unwound{0}, started{0};
  {
    Runtime rt(2);
    for (int i = 0; i < 10; ++i) {
      // Coroutine lambdas take what they use as parameters: captures would dangle once the
      // temporary closure is gone.
      handles.push_back(spawn_on(rt, "loop" + std::to_string(i), [](std::atomic<int>& n, std::atomic<int>& started) -> Task<void> {
        // The Guard's destructor runs when the coroutine frame is destroyed, counting each task
        // that unwound from its endless sleep loop.
        struct Guard {
          std::atomic<int>& n;
          ~Guard() { ++n; }
        } guard{n};
        ++started;
        while (true) co_await sleep(10ms);
      }(unwound, started)));
    }
    while (started.load() < 10) std::this_thread::sleep_for(1ms);
    // shutdown cancels all ten loops and waits for them: no live task names remain and all ten
    // guards have run.
    rt.shutdown();
    EXPECT_TRUE(rt.live_task_names().empty());
  }
  EXPECT_EQ(unwound.load(), 10);
  for (auto& h : handles) EXPECT_TRUE(h.is_finished());
}

TEST(Watch, DeliversCurrentValueFirstThenChanges) {
  Runtime rt(Runtime::CurrentThread{});
  auto [tx, rx] = watch::channel<std::string>("initial");
  // borrow reads without marking the value seen, and the initial value does not count as a change.
  EXPECT_EQ(rx.borrow(), "initial");
  EXPECT_FALSE(rx.has_changed());
  std::vector<std::string> seen;
  auto reader = spawn_on(rt, "reader", [](watch::Receiver<std::string> rx, std::vector<std::string>& seen) -> Task<void> {
    seen.push_back(rx.borrow_and_update());
    while (co_await rx.changed()) seen.push_back(rx.borrow_and_update());
  }(rx, seen));
  // run_until_idle after each send lets the reader take every value; without it the sends would
  // coalesce.
  rt.run_until_idle();
  tx.send("second");
  rt.run_until_idle();
  tx.send("third");
  rt.run_until_idle();
  EXPECT_FALSE(reader.is_finished());
  { auto gone = std::move(tx); }
  ASSERT_TRUE(rt.block_on(reader.join()));
  EXPECT_EQ(seen, (std::vector<std::string>{"initial", "second", "third"}));
}

TEST(Watch, CoalescesAndNewReceiverSeesLatest) {
  Runtime rt(Runtime::CurrentThread{});
  auto [tx, rx] = watch::channel(0);
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(rx.has_changed());
  // Two sends before any read coalesce into one change, and only the latest value, 2, is visible.
  EXPECT_TRUE(rt.block_on(rx.changed()));
  EXPECT_EQ(rx.borrow(), 2);
  // A new receiver starts at the current value, already marked seen.
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.borrow(), 2);
}

TEST(Notify, PermitAndWaiters) {
  Runtime rt(Runtime::CurrentThread{});
  Notify n;
  // A notify_one with nobody waiting is kept for the next waiter.
  n.notify_one();
  rt.block_on(n.notified());

  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    // Three waiters are parked before notify_waiters, which wakes all of them at once.
    spawn_on(rt, "waiter", [](Notify n, std::atomic<int>& w) -> Task<void> {
      co_await n.notified();
      ++w;
    }(n, woken));
  }
  rt.run_until_idle();
  n.notify_waiters();
  rt.run_until_idle();
  EXPECT_EQ(woken.load(), 3);
  // notify_waiters stores no permit.
  auto later = spawn_on(rt, "later", n.notified());
  rt.run_until_idle();
  EXPECT_FALSE(later.is_finished());
  n.notify_one();
  rt.run_until_idle();
  EXPECT_TRUE(later.is_finished());
}

TEST(Semaphore, LimitsConcurrencyAndCancelledWaitersLeakNothing) {
  Runtime rt(4);
  Semaphore sem(2);
  std::atomic<int> inside{0}, peak{0};
  JoinSet<void> set;
  for (int i = 0; i < 12; ++i) {
    // Twelve workers share two permits. The permit is released when it goes out of scope at the
    // end of each worker.
    set.spawn_on(rt, "worker", [](Semaphore sem, std::atomic<int>& inside, std::atomic<int>& peak) -> Task<void> {
      auto permit = co_await sem.acquire();
      int now = ++inside;
      int p = peak.load();
      // Compare-exchange loop that raises peak to now only if now is larger; a failed exchange
      // reloads p and retries.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      co_await sleep(2ms);
      --inside;
    }(sem, inside, peak));
  }
  rt.block_on(set.join_all());
  EXPECT_EQ(peak.load(), 2);
  EXPECT_EQ(sem.available_permits(), 2u);

  auto held = sem.try_acquire();
  auto held2 = sem.try_acquire();
  ASSERT_TRUE(held && held2);
  EXPECT_FALSE(sem.try_acquire());
  // This waiter blocks because both permits are held. Aborting it must not consume a permit, so
  // releasing the two held ones restores the full count of 2.
  auto waiter = spawn_on(rt, "cancelled waiter", [](Semaphore s) -> Task<void> { auto p = co_await s.acquire(); }(sem));
  std::this_thread::sleep_for(5ms);
  waiter.abort();
  EXPECT_TRUE(rt.block_on(waiter.join()).error().is_cancelled());
  held.reset();
  held2.reset();
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(JoinSet, CollectsOutcomesInCompletionOrder) {
  test::ScopedManualClock clock;
  Runtime rt(Runtime::CurrentThread{});
  JoinSet<int> set;
  set.spawn_on(rt, "slow", sleep_then(40ms, 3));
  set.spawn_on(rt, "fast", sleep_then(1ms, 1));
  set.spawn_on(rt, "failing", []() -> Task<int> {
    co_await sleep(15ms);
    throw std::runtime_error("nope");
  }());
  rt.run_until_idle();
  // Cumulative advances of 1, 15 and 40 ms each finish exactly one task: fast, then failing, then
  // slow.
  for (auto step : {1ms, 14ms, 25ms}) {
    clock->advance(step);
    rt.run_until_idle();
  }
  std::vector<std::string> got;
  rt.block_on([&]() -> Task<void> {
    while (auto o = co_await set.join_next()) got.push_back(*o ? std::to_string(**o) : o->error().message);
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"1", "nope", "3"}));
  EXPECT_TRUE(set.empty());
}

TEST(JoinSet, ShutdownAbortsAndWaits) {
  Runtime rt(2);
  std::atomic<int> cancelled{0};
  JoinSet<void> set;
  for (int i = 0; i < 5; ++i) {
    set.spawn_on(rt, "idle", [](std::atomic<int>& cancelled) -> Task<void> {
      try {
        co_await sleep(3600s);
      } catch (...) {
        ++cancelled;
        throw;
      }
    }(cancelled));
  }
  // shutdown aborts all five sleepers and waits for them, so every catch block has run and the set
  // is empty.
  rt.block_on(set.shutdown());
  EXPECT_EQ(cancelled.load(), 5);
  EXPECT_TRUE(set.empty());
}

TEST(Blocking, RunsOffTheRuntimeThreadsAndReturns) {
  Runtime rt(2);
  auto caller = std::this_thread::get_id();
  // The closure runs on a pool thread, not the caller's thread, and its result is awaited like a
  // task.
  auto [value, pool_thread] = rt.block_on([]() -> Task<std::pair<int, std::thread::id>> {
    co_return co_await spawn_blocking([] { return std::pair{42, std::this_thread::get_id()}; });
  }());
  EXPECT_EQ(value, 42);
  EXPECT_NE(pool_thread, caller);
  // An exception thrown in the blocking closure is rethrown from block_on.
  EXPECT_THROW(rt.block_on(spawn_blocking([]() -> int { throw std::runtime_error("blocking failed"); })),
               std::runtime_error);
}

TEST(ManualClock, SleepsAndTimeoutsFollowAdvance) {
  test::ScopedManualClock clock;
  Runtime rt(Runtime::CurrentThread{});
  auto sleeper = spawn_on(rt, "sleeper", sleep_then(300s, 1));
  auto limited = spawn_on(rt, "limited", [] () -> Task<bool> {
    auto r = co_await timeout(5s, sleep_then(3600s, 2));
    co_return !r.has_value();
  }());
  rt.run_until_idle();
  // Three sleepers: the 300s sleep, the inner 3600s sleep and the 5s timeout timer.
  EXPECT_EQ(clock->sleepers(), 3u);
  clock->advance(4s);
  rt.run_until_idle();
  // After 4s the timeout has not fired yet; one more second reaches 5s and ends the limited task.
  EXPECT_FALSE(limited.is_finished());
  clock->advance(1s);
  rt.run_until_idle();
  ASSERT_TRUE(limited.is_finished());
  EXPECT_TRUE(*rt.block_on(limited.join()));
  // The cancelled inner sleep no longer waits on the clock.
  EXPECT_EQ(clock->sleepers(), 1u);
  // 4 + 1 + 295 = 300s in total, which reaches the sleeper's deadline.
  clock->advance(295s);
  rt.run_until_idle();
  EXPECT_EQ(*rt.block_on(sleeper.join()), 1);
}

}  // namespace
}  // namespace quillmet::rt
