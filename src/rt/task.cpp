/*
 * Keeps the process-wide failure reporter behind a mutex and turns an escaped exception into text
 * for the spawner's failure path.
 */
#include "rt/task.hpp"

#include "logging/log.hpp"

namespace quillmet::rt {
namespace {

constexpr logging::Target kLog{"quillmet::rt::task"};

std::mutex g_reporter_mu;
FailureReporter g_reporter;

}  // namespace

void set_failure_reporter(FailureReporter reporter) {
  std::lock_guard lock(g_reporter_mu);
  g_reporter = std::move(reporter);
}

void report_task_failure(std::string_view task, std::string_view what) {
  kLog.error("task '{}' failed: {}", task, what);
  // The reporter is copied under the lock and called outside it, so a reporter that calls
  // set_failure_reporter itself cannot deadlock on g_reporter_mu.
  FailureReporter r;
  {
    std::lock_guard lock(g_reporter_mu);
    r = g_reporter;
  }
  if (r) r(task, what);
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace quillmet::rt
