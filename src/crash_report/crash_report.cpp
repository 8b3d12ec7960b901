/*
 * Builds one crash record per panic and sends it to three places in order: a readable block on
 * standard error, a JSON line appended to crash.log, and an HTTP POST from a detached thread.
 * on_terminate, installed by init_crash_reporter, turns the active exception into a message and an
 * optional source location, then report_panic takes over. The upload base URL is shared state
 * guarded by g_url_mu. Each Upload is shared through a shared_ptr between a waiting caller and the
 * upload thread, so either side may finish first.
 */
#include "crash_report/crash_report.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "diagnostics/fatal.hpp"
#include "diagnostics/http_post.hpp"
#include "diagnostics/version.hpp"
#include "logging/data_folder.hpp"
#include "p2p/v2/daemon/state_queries.hpp"
#include "rt/task.hpp"
#include "runtime_defaults.hpp"

namespace quillmet::crash_report {
namespace {

namespace stdfs = std::filesystem;

// The total time the POST may take; report_panic waits one second longer than this.
constexpr std::chrono::seconds kUploadLimit{5};

#if defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "x86_64";
#endif

// Guards g_upload_base, which set_upload_base_url may change while a panic on another thread is
// reading it.
std::mutex g_url_mu;
std::string g_upload_base{kDefaultUploadBaseUrl};

// The handler installed before ours; on_terminate calls it after reporting.
std::terminate_handler g_previous_terminate = nullptr;

std::optional<stdfs::path> config_dir() {
  if (const char* v = std::getenv("QUILLMET_CONFIG_DIR")) return stdfs::path(v);
  // Only an absolute XDG_CONFIG_HOME is used; a relative one falls through to the home folder.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return stdfs::path(x) / "quillmet";
  if (auto home = logging::detail::home_dir()) return *home / ".config" / "quillmet";
  return std::nullopt;
}

std::string capture_backtrace() {
  void* frames[64];
  // Keeps at most 64 frames, so deeper stacks are cut off.
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("{:4}: {}\n", i, symbols ? symbols[i] : "?");
  }
  // backtrace_symbols returns one allocated block, freed here in a single call; if it returns
  // null, each frame prints as "?".
  std::free(symbols);
  return out;
}

std::string current_thread_name() {
  // The thread whose id equals the process id is the main thread.
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
  char name[64] = {};
  char main_name[64] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  // Threads inherit the process name; that inherited name is no name of their own.
  if (auto f = std::fopen("/proc/self/comm", "r")) {
    if (std::fgets(main_name, sizeof main_name, f)) main_name[std::strcspn(main_name, "\n")] = 0;
    std::fclose(f);
  }
  // An empty name, or one equal to the process's own command name, counts as unnamed.
  if (!name[0] || std::string_view(name) == main_name) return "<unnamed>";
  return name;
}

struct Upload {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// Sets done under the mutex whatever the POST's outcome, so a waiter in report_panic wakes up.
void upload(const std::shared_ptr<Upload>& state, std::string url, std::string body) {
  diagnostics::fatal::install_thread_alt_stack_best_effort();
  auto r = diagnostics::http_post::post_json(
      {.url = std::move(url), .body = std::move(body), .headers = {}, .total_timeout = kUploadLimit});
  if (!r) {
    if (r.error().kind == diagnostics::http_post::FailureKind::Client) {
      std::fprintf(stderr, "Failed to build crash report client: %s\n", r.error().message.c_str());
    } else {
      std::fprintf(stderr, "Failed to POST crash report: %s\n", r.error().message.c_str());
    }
  }
  std::lock_guard lock(state->mu);
  state->done = true;
  state->cv.notify_all();
}

std::shared_ptr<Upload> start_upload(const CrashReport& report) {
  // The shared_ptr keeps the state alive for the detached thread after the caller has stopped
  // waiting.
  auto state = std::make_shared<Upload>();
  std::string url;
  {
    std::lock_guard lock(g_url_mu);
    // The URL is copied under the lock, so a concurrent set_upload_base_url cannot change it
    // mid-read.
    url = g_upload_base + "/api/crash-report";
  }
  try {
    // to_json is evaluated before the thread starts, so the report reference need not outlive this
    // call.
    std::thread(upload, state, std::move(url), report.to_json()).detach();
  } catch (const std::system_error&) {
    state->done = true;  // no thread: the record stays on disk only
  }
  return state;
}

void write_stderr(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

[[noreturn]] void on_terminate() {
  // Only the first entry reports; a later terminate, such as one raised while reporting, goes
  // straight on to the previous handler and abort.
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    std::string message;
    std::optional<Location> where;
    if (auto e = std::current_exception()) {
      try {
        // Rethrowing is the way to inspect the exception's type; Panic comes before std::exception
        // because it derives from it.
        std::rethrow_exception(e);
      } catch (const Panic& p) {
        message = p.what();
        where = Location{p.where().file_name(), p.where().line(), p.where().column()};
      } catch (const std::exception& ex) {
        message = ex.what();
      } catch (const std::string& s) {
        message = s;
      } catch (const char* s) {
        message = s ? s : "";
      } catch (...) {
        message = "panic payload is not a string";
      }
    } else {
      message = "terminate called without an active exception";
    }
    // Waits for the upload because abort follows.
    report_panic(current_thread_name(), message, where, true);
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

std::string CrashReport::to_json() const {
  nlohmann::ordered_json j;
  j["version"] = version;
  j["os"] = os;
  j["arch"] = arch;
  j["node_id"] = node_id;
  j["message"] = message;
  j["backtrace"] = backtrace;
  j["timestamp"] = timestamp;
  // The replace handler substitutes invalid UTF-8 in any field rather than throwing, which matters
  // inside a terminate handler.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

stdfs::path crash_log_path() {
  if (auto dir = config_dir()) return *dir / "crash.log";
  return "crash.log";
}

std::expected<void, std::error_code> rotate_crash_log_if_needed(const stdfs::path& path, std::uint64_t incoming) {
  std::error_code ec;
  auto size = stdfs::file_size(path, ec);
  // A missing or unreadable file counts as size 0.
  std::uint64_t current = ec ? 0 : static_cast<std::uint64_t>(size);
  // Saturates instead of wrapping, so a huge incoming length still causes rotation.
  std::uint64_t total = current > UINT64_MAX - incoming ? UINT64_MAX : current + incoming;
  // For example, a 1,048,000-byte log plus a 600-byte line gives 1,048,600, which is over
  // 1,048,576, so the log rotates before the append.
  if (total <= kCrashLogLimit) return {};
  auto backup = path;
  backup += ".1";
  // The old backup is removed first; its error is ignored because there may be no backup.
  stdfs::remove(backup, ec);
  // With no log there is nothing to move; the append will create the file.
  if (!stdfs::exists(path, ec)) return {};
  stdfs::rename(path, backup, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

void set_upload_base_url(std::string base_url) {
  std::lock_guard lock(g_url_mu);
  g_upload_base = std::move(base_url);
}

std::string panic_message(std::string_view message, const std::optional<Location>& where) {
  if (!where) return std::string(message);
  return fmt::format("{} @ {}:{}:{}", message, where->file, where->line, where->column);
}

std::string rfc3339_utc(std::int64_t unix_secs, std::uint32_t nanos) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string frac;
  // Picks the shortest width that shows nanos exactly: 500000000 gives ".500", 2500000 gives
  // ".002500" and 1500 gives ".000001500".
  if (nanos % 1'000'000'000 == 0) frac = "";
  else if (nanos % 1'000'000 == 0) frac = fmt::format(".{:03}", nanos / 1'000'000);
  else if (nanos % 1'000 == 0) frac = fmt::format(".{:06}", nanos / 1'000);
  else frac = fmt::format(".{:09}", nanos);
  return fmt::format("{}{}+00:00", date, frac);
}

CrashReport build_report(std::string_view message, const std::optional<Location>& where) {
  auto now = runtime_defaults::wall_now().time_since_epoch();
  // Splits wall-clock time into whole seconds and the leftover nanoseconds that rfc3339_utc
  // expects.
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  return CrashReport{
      .version = std::string(diagnostics::kProgramVersion),
      .os = "linux",
      .arch = std::string(kArch),
      .node_id = fmt::format("{:x}", p2p::v2::daemon::state_queries::load_or_generate_node_id()),
      .message = panic_message(message, where),
      .backtrace = capture_backtrace(),
      .timestamp = rfc3339_utc(secs.count(), static_cast<std::uint32_t>(nanos)),
  };
}

void append_to_crash_log(const CrashReport& report) {
  auto fail = [](std::string_view what) {
    std::fprintf(stderr, "Failed to write crash report locally: %.*s\n", static_cast<int>(what.size()), what.data());
  };
  auto path = crash_log_path();
  std::error_code ec;
  // The bare relative "crash.log" has no parent, so no folder is created.
  if (path.has_parent_path()) {
    stdfs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  auto line = report.to_json() + "\n";
  // Passing the exact line length means the new line is counted before it is written.
  if (auto r = rotate_crash_log_if_needed(path, line.size()); !r) return fail(r.error().message());
  // O_APPEND keeps every write at the end of the file; mode 0600 applies only when the file is
  // created.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::error_code(errno, std::generic_category()).message());
  std::size_t off = 0;
  while (off < line.size()) {
    auto w = ::write(fd, line.data() + off, line.size() - off);
    // Interrupted writes are retried; after a partial write the loop continues from off.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = errno;
      ::close(fd);
      return fail(std::error_code(e, std::generic_category()).message());
    }
    off += static_cast<std::size_t>(w);
  }
  ::close(fd);
}

// The returned state is dropped, and the thread keeps its own reference.
void post_report_fire_and_forget(const CrashReport& report) { start_upload(report); }

void report_panic(std::string_view thread_name, std::string_view message, const std::optional<Location>& where,
                  bool wait_for_upload) {
  // This trace is only for standard error; build_report captures its own for the record.
  auto trace = capture_backtrace();
  write_stderr(fmt::format("\n=== PANIC in thread '{}' ===\n", thread_name));
  if (where) {
    write_stderr(fmt::format("panicked at {}:{}:{}:\n{}\n", where->file, where->line, where->column, message));
  } else {
    write_stderr(fmt::format("panicked:\n{}\n", message));
  }
  write_stderr(fmt::format("Backtrace:\n{}\n", trace));
  // The local file is written before the upload starts, so the record exists even if the POST
  // hangs or the process ends.
  auto report = build_report(message, where);
  append_to_crash_log(report);
  auto state = start_upload(report);
  if (wait_for_upload) {
    std::unique_lock lock(state->mu);
    // The extra second covers thread start-up beyond the POST limit, and the predicate guards
    // against spurious wake-ups.
    state->cv.wait_for(lock, kUploadLimit + std::chrono::seconds(1), [&] { return state->done; });
  }
}

void init_crash_reporter() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Keeps the earlier handler so on_terminate can chain to it.
    g_previous_terminate = std::set_terminate(on_terminate);
    // A failed runtime task is contained, but it is still a panic worth a record.
    rt::set_failure_reporter([](std::string_view, std::string_view what) {
      // No wait for the upload here, since the caller carries on running.
      report_panic(current_thread_name(), what, std::nullopt, false);
    });
  });
}

}  // namespace quillmet::crash_report
