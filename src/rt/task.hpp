#pragma once
// Spawning with contained failure: an exception escaping a task is logged and handed to the
// failure reporter, never terminates the process. A JoinHandle can abort the task (terminal
// cancellation of whatever it awaits) and await its result; dropping it detaches the task.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "rt/runtime.hpp"
#include "rt/wait_queue.hpp"

namespace quillmet::rt {

struct JoinError {
  enum class Kind { Cancelled, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // the escaped exception's text, for Failed
  bool is_cancelled() const { return kind == Kind::Cancelled; }
};

// Receives every failure of a spawned task (name, exception text). Later set by diagnostics.
using FailureReporter = std::function<void(std::string_view task, std::string_view what)>;
void set_failure_reporter(FailureReporter reporter);
void report_task_failure(std::string_view task, std::string_view what);
std::string exception_text(const std::exception_ptr& e);

namespace detail {

template <class T>
struct TaskState : std::enable_shared_from_this<TaskState<T>> {
  std::string name;
  Executor strand;
  std::mutex mu;
  asio::cancellation_signal signal;  // only touched on `strand`
  bool abort_requested = false;
  std::optional<std::expected<T, JoinError>> result;
  WaitQueue waiters;

  void abort() {
    Executor ex;
    {
      std::lock_guard lock(mu);
      if (result || abort_requested) return;
      abort_requested = true;
      ex = strand;
    }
    asio::post(ex, [self = this->shared_from_this()] {
      self->signal.emit(asio::cancellation_type::terminal);
    });
  }
};

template <class T>
void finish(const std::shared_ptr<TaskState<T>>& st, std::expected<T, JoinError> r) {
  std::lock_guard lock(st->mu);
  st->result.emplace(std::move(r));
  // Handles may outlive the runtime; nothing that holds its executor may (the cancellation
  // handler keeps a copy too).
  st->strand = Executor{};
  st->signal.slot().clear();
  st->waiters.wake_all();
}

}  // namespace detail

template <class T = void>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  bool valid() const { return st_ != nullptr; }
  const std::string& name() const { return st_->name; }
  void abort() const {
    if (st_) st_->abort();
  }
  bool is_finished() const {
    std::lock_guard lock(st_->mu);
    return st_->result.has_value();
  }
  // Waits for the task to end; cancelling the waiter does not cancel the task.
  Task<std::expected<T, JoinError>> join() const {
    auto st = st_;
    co_await st->waiters.wait(st->mu, [&] { return st->result.has_value(); });
    std::lock_guard lock(st->mu);
    co_return *st->result;
  }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

template <class T>
JoinHandle<T> spawn_on(Runtime& rt, std::string name, Task<T> task) {
  auto st = std::make_shared<detail::TaskState<T>>();
  st->name = std::move(name);
  st->strand = rt.new_strand();
  auto id = rt.register_task(st->name, [weak = std::weak_ptr(st)] {
    if (auto s = weak.lock()) s->abort();
  });
  auto body = [](std::shared_ptr<detail::TaskState<T>> st, Task<T> task) -> Task<T> {
    {
      std::lock_guard lock(st->mu);
      if (st->abort_requested) throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return co_await std::move(task);
  };
  auto on_done = [st, id, &rt](std::exception_ptr e, auto&&... value) {
    if (!e) {
      if constexpr (sizeof...(value) == 0) {
        detail::finish<T>(st, {});
      } else {
        detail::finish<T>(st, std::expected<T, JoinError>(std::move(value)...));
      }
    } else if (is_cancellation(e)) {
      detail::finish<T>(st, std::unexpected(JoinError{JoinError::Kind::Cancelled, "task was cancelled"}));
    } else {
      auto what = exception_text(e);
      report_task_failure(st->name, what);
      detail::finish<T>(st, std::unexpected(JoinError{JoinError::Kind::Failed, what}));
    }
    rt.unregister_task(id);
  };
  asio::co_spawn(st->strand, body(st, std::move(task)),
                 asio::bind_cancellation_slot(st->signal.slot(), std::move(on_done)));
  return JoinHandle<T>(st);
}

// Spawns on the runtime running this code.
template <class T>
JoinHandle<T> spawn(std::string name, Task<T> task) {
  return spawn_on(*Runtime::current(), std::move(name), std::move(task));
}

}  // namespace quillmet::rt
