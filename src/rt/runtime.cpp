/*
 * Runs an io_context either on its own worker threads or only when the caller drives it. A
 * registry of named tasks with abort callbacks lets shutdown cancel them, wait up to a grace
 * period and log any that remain. Shutdown then stops the threads and joins the blocking pool.
 * current() prefers the runtime bound to the calling thread and falls back to the most recently
 * constructed one.
 */
#include "rt/runtime.hpp"

#include <boost/system/system_error.hpp>

#include "logging/log.hpp"

namespace quillmet::rt {
namespace {

constexpr logging::Target kLog{"quillmet::rt::runtime"};

thread_local Runtime* tl_runtime = nullptr;
std::atomic<Runtime*> g_latest{nullptr};

}  // namespace

// Rethrows only to inspect the type; only operation_aborted counts, and a null pointer is not a
// cancellation.
bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : ctx_(), work_(asio::make_work_guard(ctx_)), pool_(blocking_threads) {
  // 0 means hardware_concurrency, but at least 2, which also covers a platform that reports 0.
  if (worker_threads == 0) worker_threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < worker_threads; ++i) {
    threads_.emplace_back([this] {
      tl_runtime = this;
      ctx_.run();
    });
  }
  g_latest.store(this);
}

Runtime::Runtime(CurrentThread, unsigned blocking_threads)
    : current_thread_(true), ctx_(1), pool_(blocking_threads) {
  g_latest.store(this);
}

Runtime::~Runtime() {
  shutdown();
  Runtime* self = this;
  // Clears the fallback only if it still points here, so a newer runtime stays registered.
  g_latest.compare_exchange_strong(self, nullptr);
}

Runtime* Runtime::current() {
  if (tl_runtime) return tl_runtime;
  return g_latest.load();
}

std::size_t Runtime::run_until_idle() {
  std::size_t total = 0;
  Runtime* prev = tl_runtime;
  tl_runtime = this;
  while (true) {
    // restart is needed because poll leaves the context stopped once it runs out of work. The loop
    // repeats until a pass runs nothing, so handlers posted by other handlers also run.
    ctx_.restart();
    std::size_t n = ctx_.poll();
    total += n;
    if (n == 0) break;
  }
  tl_runtime = prev;
  return total;
}

std::uint64_t Runtime::register_task(std::string name, std::function<void()> abort) {
  std::lock_guard lock(tasks_mu_);
  auto id = next_task_id_++;
  tasks_.emplace(id, Entry{std::move(name), std::move(abort)});
  return id;
}

void Runtime::unregister_task(std::uint64_t id) {
  {
    std::lock_guard lock(tasks_mu_);
    tasks_.erase(id);
  }
  tasks_cv_.notify_all();
}

std::vector<std::string> Runtime::live_task_names() const {
  std::lock_guard lock(tasks_mu_);
  std::vector<std::string> names;
  for (const auto& [id, e] : tasks_) names.push_back(e.name);
  return names;
}

// The abort callbacks are collected under the lock but called outside it, so an abort that
// unregisters its task can take tasks_mu_.
void Runtime::shutdown(std::chrono::milliseconds grace) {
  if (stopped_) return;
  stopped_ = true;
  std::vector<std::function<void()>> aborts;
  {
    std::lock_guard lock(tasks_mu_);
    for (auto& [id, e] : tasks_) aborts.push_back(e.abort);
  }
  for (auto& a : aborts) a();
  // A current-thread runtime has no workers, so it must drive the context itself for aborted tasks
  // to finish. The multi-thread case waits on the condition variable that unregister_task
  // notifies.
  if (current_thread_) {
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
      run_until_idle();
      std::lock_guard lock(tasks_mu_);
      if (tasks_.empty()) break;
    }
  } else {
    std::unique_lock lock(tasks_mu_);
    tasks_cv_.wait_for(lock, grace, [&] { return tasks_.empty(); });
  }
  for (const auto& name : live_task_names()) kLog.warn("task '{}' did not stop at shutdown", name);
  // Dropping the work guard before stop lets the worker threads' run() calls return so they can be
  // joined.
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  pool_.join();
}

}  // namespace quillmet::rt
