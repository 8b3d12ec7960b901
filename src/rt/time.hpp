#pragma once
// Sleeps and time limits. Under a ManualClock (tests), sleeps wait for the clock to be
// advanced instead of real time, so windows of minutes or days run instantly.

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "runtime_defaults.hpp"
#include "rt/wait_queue.hpp"

namespace quillmet::rt {

using Duration = std::chrono::steady_clock::duration;
using runtime_defaults::Instant;

Task<void> sleep(Duration d);
Task<void> sleep_until(Instant deadline);
// Lets other ready handlers run before continuing.
Task<void> yield();

struct Elapsed {
  Duration limit{};
};

// A controllable clock for tests: installs itself as the program's clock while alive.
class ManualClock final : public runtime_defaults::ClockSource,
                          public std::enable_shared_from_this<ManualClock> {
 public:
  static std::shared_ptr<ManualClock> install(
      runtime_defaults::WallTime wall_start = runtime_defaults::WallTime(std::chrono::milliseconds(1'767'225'600'000)));
  ~ManualClock() override;

  runtime_defaults::WallTime wall_now() const override;
  Instant monotonic_now() const override;

  // Moves both clocks forward and wakes every sleeper whose deadline has come.
  void advance(Duration d);
  // Moves only the wall clock (a user or NTP changing the time).
  void set_wall(runtime_defaults::WallTime t);
  std::size_t sleepers() const;

  // Used by sleep_until.
  Task<void> wait_until(Instant deadline);

  void uninstall();

 private:
  ManualClock(runtime_defaults::WallTime wall);
  mutable std::mutex mu_;
  runtime_defaults::WallTime wall_;
  Instant mono_;
  struct Sleeper {
    Instant deadline;
    std::shared_ptr<detail::WaitQueue> queue;
  };
  std::vector<Sleeper> sleepers_;
};

namespace detail {
std::shared_ptr<ManualClock> installed_manual_clock();
}

// Runs op with a limit: the value, or Elapsed when the limit passed first, in which case op
// has been cancelled and has finished unwinding. An exception from op passes through.
template <class T>
Task<std::expected<T, Elapsed>> timeout(Duration limit, Task<T> op) {
  auto ex = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    auto [order, e0, e1] = co_await asio::experimental::make_parallel_group(
                               asio::co_spawn(ex, std::move(op), asio::deferred),
                               asio::co_spawn(ex, sleep(limit), asio::deferred))
                               .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 0) {
      if (e0) std::rethrow_exception(e0);
      co_return std::expected<void, Elapsed>{};
    }
    if (e1) std::rethrow_exception(e1);
    co_return std::unexpected(Elapsed{limit});
  } else {
    auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
    auto [order, e0, r0, e1] = co_await asio::experimental::make_parallel_group(
                                   asio::co_spawn(ex, wrapped(std::move(op)), asio::deferred),
                                   asio::co_spawn(ex, sleep(limit), asio::deferred))
                                   .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 0) {
      if (e0) std::rethrow_exception(e0);
      co_return std::move(*r0);
    }
    if (e1) std::rethrow_exception(e1);
    co_return std::unexpected(Elapsed{limit});
  }
}

}  // namespace quillmet::rt
