/*
 * Routes the program's clock reads through a test-installed ClockSource when one is present, and
 * through the system and steady clocks otherwise. It also converts wall times to unsigned Unix
 * counts.
 */
#include "runtime_defaults.hpp"

#include <atomic>
#include <mutex>

namespace quillmet::runtime_defaults {
namespace {

std::mutex g_clock_mu;
std::shared_ptr<const ClockSource> g_clock;  // null: the system clocks
std::atomic<bool> g_clock_installed{false};

std::shared_ptr<const ClockSource> installed() {
  // The flag lets reads on the normal path, with no clock installed, skip the mutex. It is stored
  // with release after g_clock is set, so a reader that sees true takes the lock and gets the
  // current source.
  if (!g_clock_installed.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(g_clock_mu);
  return g_clock;
}

}  // namespace

WallTime wall_now() {
  if (auto c = installed()) return c->wall_now();
  return std::chrono::system_clock::now();
}

Instant monotonic_now() {
  if (auto c = installed()) return c->monotonic_now();
  return std::chrono::steady_clock::now();
}

std::uint64_t unix_ms_of(WallTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // duration_cast truncates towards zero, so -0.5 ms would read as 0 too; that is still "before".
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_secs_of(WallTime t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t now_unix_ms() { return unix_ms_of(wall_now()); }
std::uint64_t now_unix_secs() { return unix_secs_of(wall_now()); }

Duration safe_elapsed(Instant since) {
  auto now = monotonic_now();
  // Example: with since five seconds after now, the result is zero rather than a negative
  // duration.
  return now > since ? now - since : Duration::zero();
}

void install_clock_for_test(std::shared_ptr<const ClockSource> source) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(source);
  g_clock_installed.store(g_clock != nullptr, std::memory_order_release);
}

void reset_clock_for_test() { install_clock_for_test(nullptr); }

}  // namespace quillmet::runtime_defaults
