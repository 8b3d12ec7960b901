/*
 * Installs an rt::ManualClock on construction and uninstalls it in the destructor, while the arrow
 * and star operators hand the test the installed clock.
 */
#pragma once
// A manual clock for the length of one test.
#include <memory>

#include "rt/time.hpp"

namespace quillmet::test {

class ScopedManualClock {
 public:
  // Defaults to a fixed start instant, so tests that pass none all begin at the same time.
  explicit ScopedManualClock(runtime_defaults::WallTime start =
                                 runtime_defaults::WallTime(std::chrono::milliseconds(1'767'225'600'000)))
      : clock_(rt::ManualClock::install(start)) {}
  ~ScopedManualClock() { clock_->uninstall(); }
  rt::ManualClock* operator->() const { return clock_.get(); }
  rt::ManualClock& operator*() const { return *clock_; }

 private:
  std::shared_ptr<rt::ManualClock> clock_;
};

}  // namespace quillmet::test
