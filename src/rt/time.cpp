/*
 * Implements sleeps, which go through an installed ManualClock when one exists and through an asio
 * steady_timer otherwise, plus the ManualClock itself. install registers the clock both in the
 * weak pointer here, which sleep_until reads, and as the runtime_defaults clock source; uninstall
 * clears both. A sleeper parks on its own WaitQueue with its deadline, and advance wakes and drops
 * each sleeper whose deadline the new monotonic time has reached.
 */
#include "rt/time.hpp"

#include <algorithm>

namespace quillmet::rt {
namespace {

std::mutex g_manual_mu;
// Weak, so the registration alone never keeps a clock alive; the shared_ptr returned by install
// does.
std::weak_ptr<ManualClock> g_manual;

}  // namespace

namespace detail {
std::shared_ptr<ManualClock> installed_manual_clock() {
  std::lock_guard lock(g_manual_mu);
  return g_manual.lock();
}
}  // namespace detail

Task<void> sleep(Duration d) { co_await sleep_until(runtime_defaults::monotonic_now() + d); }

Task<void> sleep_until(Instant deadline) {
  if (auto manual = detail::installed_manual_clock()) {
    co_await manual->wait_until(deadline);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

ManualClock::ManualClock(runtime_defaults::WallTime wall)
    : wall_(wall), mono_(Instant(std::chrono::hours(24 * 365))) {}

std::shared_ptr<ManualClock> ManualClock::install(runtime_defaults::WallTime wall_start) {
  std::shared_ptr<ManualClock> clock(new ManualClock(wall_start));
  {
    std::lock_guard lock(g_manual_mu);
    g_manual = clock;
  }
  runtime_defaults::install_clock_for_test(clock);
  return clock;
}

void ManualClock::uninstall() {
  {
    std::lock_guard lock(g_manual_mu);
    // The registration is cleared only when it still points at this clock, so uninstalling an
    // older clock does not drop a newer one; the runtime_defaults source is reset either way.
    if (g_manual.lock().get() == this) g_manual.reset();
  }
  runtime_defaults::reset_clock_for_test();
}

ManualClock::~ManualClock() = default;

runtime_defaults::WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Instant ManualClock::monotonic_now() const {
  std::lock_guard lock(mu_);
  return mono_;
}

void ManualClock::set_wall(runtime_defaults::WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  mono_ += d;
  wall_ += std::chrono::duration_cast<runtime_defaults::WallTime::duration>(d);
  std::erase_if(sleepers_, [&](const Sleeper& s) {
    if (s.deadline > mono_) return false;
    s.queue->wake_all();
    return true;
  });
}

Task<void> ManualClock::wait_until(Instant deadline) {
  auto self = shared_from_this();
  auto queue = std::make_shared<detail::WaitQueue>();
  try {
    // The predicate runs under mu_, so the deadline check and the sleeper registration happen in
    // one critical section; advance also holds mu_ and cannot slip between them, so no wake is
    // missed.
    co_await queue->wait(mu_, [&] {
      if (deadline <= mono_) return true;
      sleepers_.push_back({deadline, queue});
      return false;
    });
  } catch (...) {
    // On cancellation the entry is removed, so advance neither keeps nor wakes a queue nobody
    // waits on.
    std::lock_guard lock(mu_);
    std::erase_if(sleepers_, [&](const Sleeper& s) { return s.queue == queue; });
    throw;
  }
}

}  // namespace quillmet::rt
