#pragma once
// Wall-clock and monotonic time for the whole program. Every persisted time stamp comes from
// now_unix_ms / now_unix_secs; every age, time-out and freshness window from monotonic_now.
// Tests swap the clock source (see rt::ManualClock) so that windows of days run instantly.

#include <chrono>
#include <cstdint>
#include <memory>

namespace quillmet::runtime_defaults {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class ClockSource {
 public:
  virtual ~ClockSource() = default;
  virtual WallTime wall_now() const = 0;
  virtual Instant monotonic_now() const = 0;
};

WallTime wall_now();
Instant monotonic_now();

std::uint64_t now_unix_ms();
std::uint64_t now_unix_secs();

// The conversions behind now_unix_ms / now_unix_secs: a time before the epoch gives 0.
std::uint64_t unix_ms_of(WallTime t);
std::uint64_t unix_secs_of(WallTime t);

// Time passed since `since` on the monotonic clock; an instant in the future gives zero.
class SafeElapsed {
 public:
  virtual ~SafeElapsed() = default;
  virtual Duration safe_elapsed() const = 0;
};

Duration safe_elapsed(Instant since);

class ElapsedSince final : public SafeElapsed {
 public:
  explicit ElapsedSince(Instant since) : since_(since) {}
  Duration safe_elapsed() const override { return runtime_defaults::safe_elapsed(since_); }

 private:
  Instant since_;
};

// Tests only: route every clock read through `source` until reset.
void install_clock_for_test(std::shared_ptr<const ClockSource> source);
void reset_clock_for_test();

}  // namespace quillmet::runtime_defaults
