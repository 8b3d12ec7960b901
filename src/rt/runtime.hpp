#pragma once
// One async runtime per process: a multi-thread io_context (or, for tests and per-thread
// helpers, a current-thread one driven by the caller), a registry of spawned tasks so that
// shutdown can cancel and join them, and the blocking pool.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "rt/asio.hpp"

namespace quillmet::rt {

class Runtime {
 public:
  struct CurrentThread {};

  // worker_threads 0 means one per core.
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 8);
  // Runs only while the caller drives it (block_on, run_until_idle).
  explicit Runtime(CurrentThread, unsigned blocking_threads = 2);
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return ctx_; }
  Executor executor() { return ctx_.get_executor(); }
  // A fresh strand: spawned tasks each run on their own, so per-task operations never race.
  Executor new_strand() { return asio::make_strand(ctx_); }
  asio::thread_pool& blocking_pool() { return pool_; }
  bool current_thread() const { return current_thread_; }

  template <class T>
  T block_on(Task<T> task) {
    auto fut = asio::co_spawn(new_strand(), std::move(task), asio::use_future);
    if (current_thread_) {
      ctx_.restart();
      while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (ctx_.run_one() == 0) ctx_.restart();
      }
    }
    return fut.get();
  }

  // Current-thread mode: runs every ready handler, returns how many ran.
  std::size_t run_until_idle();

  // Cancels every live task, waits for them (up to `grace`), then stops the threads.
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(10));

  // The runtime whose thread is running this code, else the most recently created one.
  static Runtime* current();

  // Task registry (used by spawn).
  std::uint64_t register_task(std::string name, std::function<void()> abort);
  void unregister_task(std::uint64_t id);
  std::vector<std::string> live_task_names() const;

 private:
  bool current_thread_ = false;
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool pool_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;

  mutable std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  std::uint64_t next_task_id_ = 1;
  struct Entry {
    std::string name;
    std::function<void()> abort;
  };
  std::unordered_map<std::uint64_t, Entry> tasks_;
};

// Runs f on the blocking pool and resumes the caller on its own executor with the result.
template <class F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto home = co_await asio::this_coro::executor;
  Runtime* rt = Runtime::current();
  std::optional<R> result;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    co_await asio::post(rt->blocking_pool().get_executor(), asio::use_awaitable);
    try { f(); } catch (...) { error = std::current_exception(); }
    co_await asio::post(home, asio::use_awaitable);
    if (error) std::rethrow_exception(error);
  } else {
    co_await asio::post(rt->blocking_pool().get_executor(), asio::use_awaitable);
    try { result.emplace(f()); } catch (...) { error = std::current_exception(); }
    co_await asio::post(home, asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

}  // namespace quillmet::rt
