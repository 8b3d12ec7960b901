#pragma once
// The wake-up mechanism under Notify, Semaphore, watch and task joins: a waiter parks on a
// timer that never expires, on its own executor; a waker marks it woken and cancels the
// timer there. A waiter that was not marked woken was cancelled and throws operation_aborted.

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/system/system_error.hpp>

#include "rt/asio.hpp"

namespace quillmet::rt::detail {

struct WaitNode {
  explicit WaitNode(const Executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool woken = false;  // guarded by the queue's mutex
};

class WaitQueue {
 public:
  // Waits until woken. `ready` runs under `mu` first: when it returns true the wait ends at
  // once. The caller's mutex guards both the condition and this queue.
  template <class Ready>
  Task<void> wait(std::mutex& mu, Ready ready) {
    auto ex = co_await asio::this_coro::executor;
    auto node = std::make_shared<WaitNode>(ex);
    {
      std::lock_guard lock(mu);
      if (ready()) co_return;
      queue_.push_back(node);
    }
    boost::system::error_code ec;
    std::exception_ptr err;
    try {
      co_await node->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
      err = std::current_exception();  // cancelled before the wait even started
    }
    {
      std::lock_guard lock(mu);
      // A wake that raced the cancellation wins: whatever it handed over is not lost.
      if (node->woken) co_return;
      std::erase(queue_, node);
    }
    if (err) std::rethrow_exception(err);
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  // These run with the owner's mutex held.
  bool empty() const { return queue_.empty(); }
  std::size_t size() const { return queue_.size(); }
  bool wake_one() {
    if (queue_.empty()) return false;
    auto node = std::move(queue_.front());
    queue_.pop_front();
    wake(std::move(node));
    return true;
  }
  std::size_t wake_all() {
    std::size_t n = queue_.size();
    while (!queue_.empty()) wake_one();
    return n;
  }

 private:
  static void wake(std::shared_ptr<WaitNode> node) {
    node->woken = true;
    auto ex = node->timer.get_executor();
    asio::post(ex, [node = std::move(node)] { node->timer.cancel(); });
  }

  std::deque<std::shared_ptr<WaitNode>> queue_;
};

}  // namespace quillmet::rt::detail
