/*
 * Prepares, installs and runs the fatal-signal handler that appends a plain-text crash block to
 * the crash log. do_install runs once through install(): it copies the version, opens the log,
 * gives the main thread an alternate stack and registers handle_fatal_signal for each signal in
 * kSignals. The handler then uses only the globals prepared here, reading the breadcrumbs into
 * g_crumbs, formatting through assemble_block and BlockWriter, writing, and re-raising the signal
 * with its default action. Install failures go through record_install_error, which keeps only the
 * first failure, for last_install_error to report.
 */
#include "diagnostics/fatal.hpp"

#include <atomic>
#include <ctime>

#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "crash_report/crash_report.hpp"
#include "diagnostics/version.hpp"

namespace quillmet::diagnostics::fatal {
namespace {

// Value g_error_step holds while record_install_error is filling g_error_os; last_install_error
// treats it as no error yet.
constexpr std::uint8_t kRecording = 0xFF;
constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGILL};
constexpr std::string_view kTruncated = "\ntruncated: true\n";

// Everything the handler touches is prepared here beforehand.
std::atomic<std::uint8_t> g_error_step{0};
// The handler must not allocate or take locks, so its version text, file descriptor, report buffer
// and breadcrumb copy all live in these fixed globals, filled before any handler can run.
std::atomic<int> g_error_os{0};
char g_version[64];
std::size_t g_version_len = 0;
int g_crash_log_fd = -1;
std::atomic<bool> g_handling{false};
std::atomic<pid_t> g_handler_tid{0};
std::atomic<bool> g_block_written{false};
char g_report[kReportBufferSize];
std::array<breadcrumbs::Breadcrumb, breadcrumbs::kReadOut> g_crumbs;

// Returns 0 if the clock call fails and saturates at UINT64_MAX instead of wrapping; for example,
// 5 s and 250,000,000 ns give 5250.
std::uint64_t monotonic_clock_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  auto secs = static_cast<std::uint64_t>(ts.tv_sec);
  if (secs > UINT64_MAX / 1000) return UINT64_MAX;
  std::uint64_t ms = secs * 1000;
  std::uint64_t extra = static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
  return ms > UINT64_MAX - extra ? UINT64_MAX : ms + extra;
}

// Restoring SIG_DFL before raise means the re-raised signal ends the process instead of
// re-entering this handler.
[[noreturn]] void reraise_with_default(int sig) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  // The signal is blocked while its handler runs: unblock it so the process dies of it (and
  // its parent sees the signal) rather than of a plain exit.
  sigset_t set;
  // _exit(128 + sig) below is reached only if the unblocked signal still fails to end the process.
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::_exit(128 + sig);
}

// The exchange on g_handling lets exactly one thread write a block; a later entry either waits for
// that block or, when the thread id matches the one stored below, dies at once.
void handle_fatal_signal(int sig, siginfo_t*, void*) {
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  if (g_handling.exchange(true, std::memory_order_acq_rel)) {
    // Another thread crashing at the same moment waits (boundedly) for the first block to be
    // written, or its own exit would cut that block off; a fault inside the handler itself
    // ends at once.
    if (g_handler_tid.load(std::memory_order_acquire) != self) {
      // 200 waits of 5 ms bound the wait to about one second.
      struct timespec step{0, 5'000'000};
      for (int i = 0; i < 200 && !g_block_written.load(std::memory_order_acquire); ++i) ::nanosleep(&step, nullptr);
    }
    reraise_with_default(sig);
  }
  g_handler_tid.store(self, std::memory_order_release);
  // With no open crash log there is nothing to write to, so the process just dies of the signal.
  if (g_crash_log_fd < 0) reraise_with_default(sig);
  std::uint64_t ts = monotonic_clock_ms();
  std::size_t n = breadcrumbs::read_recent(g_crumbs);
  std::size_t len = assemble_block(g_report, std::string_view(g_version, g_version_len), sig, ts, g_crumbs.data(), n);
  const char* p = g_report;
  // Loops over partial writes and stops at the first error or zero-length write, so the block
  // written may be incomplete.
  while (len > 0) {
    auto w = ::write(g_crash_log_fd, p, len);
    if (w <= 0) break;
    p += w;
    len -= static_cast<std::size_t>(w);
  }
  // Set even when the write failed, so that waiting threads stop waiting.
  g_block_written.store(true, std::memory_order_release);
  reraise_with_default(sig);
}

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// Both prints the failure and records it, but record_install_error keeps only the first failure of
// the process.
void report_failure(InstallStep step, std::error_code ec) {
  record_install_error(step, ec.value());
  auto text = InstallError{step, ec}.display();
  std::fprintf(stderr, "Failed to install fatal signal diagnostics: %s\n", text.c_str());
}

// Clears any error left by an earlier install so last_install_error reflects this run.
void do_install() {
  g_error_os.store(0, std::memory_order_relaxed);
  g_error_step.store(0, std::memory_order_release);
  // The version is cut to the 64 bytes of g_version.
  auto v = kProgramVersion.substr(0, sizeof g_version);
  std::memcpy(g_version, v.data(), v.size());
  g_version_len = v.size();

  auto path = crash_report::crash_log_path();
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return report_failure(InstallStep::CrashLog, ec);
  }
  if (auto r = crash_report::rotate_crash_log_if_needed(path, kReportBufferSize); !r) {
    return report_failure(InstallStep::CrashLog, r.error());
  }
  // Crash evidence names peers and paths: owner-only.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return report_failure(InstallStep::CrashLog, errno_code(errno));
  g_crash_log_fd = fd;

  // The main thread's alternate stack is set up before the handlers; SA_ONSTACK then runs the
  // handler on it, so a fault from stack exhaustion can still be reported.
  auto alt = install_thread_alt_stack();
  std::error_code sig_error;
  for (int sig : kSignals) {
    struct sigaction sa{};
    sa.sa_sigaction = handle_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
    // Stops at the first signal that fails, leaving the signals before it installed.
    if (::sigaction(sig, &sa, nullptr) != 0) {
      sig_error = errno_code(errno);
      break;
    }
  }
  // The handlers stay installed even when the alternate stack failed; in that case only the stack
  // error is reported and any sigaction error is dropped.
  if (!alt) return report_failure(InstallStep::MainThreadAltStack, alt.error());
  if (sig_error) report_failure(InstallStep::Sigaction, sig_error);
}

}  // namespace

std::string_view install_step_name(InstallStep step) {
  switch (step) {
    case InstallStep::None: return "None";
    case InstallStep::CrashLog: return "CrashLog";
    case InstallStep::MainThreadAltStack: return "MainThreadAltStack";
    case InstallStep::ThreadAltStack: return "ThreadAltStack";
    case InstallStep::Sigaction: return "Sigaction";
    case InstallStep::WindowsExceptionFilter: return "WindowsExceptionFilter";
  }
  // Reached only for values outside the enum.
  return "None";
}

std::string InstallError::display() const {
  return std::string(install_step_name(step)) + ": " + os.message();
}

void install() {
  static std::once_flag once;
  std::call_once(once, do_install);
}

std::expected<void, std::error_code> install_thread_alt_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) return std::unexpected(errno_code(errno));
  // An alternate stack already enabled for this thread is kept as it is.
  if (!(current.ss_flags & SS_DISABLE) && current.ss_size > 0) return {};
  // Never freed: the stack must outlive anything that could still run on it.
  void* mem = std::calloc(1, kAltStackSize);
  // Runs per thread, because alternate signal stacks belong to the calling thread.
  if (!mem) return std::unexpected(errno_code(ENOMEM));
  stack_t st{};
  st.ss_sp = mem;
  st.ss_size = kAltStackSize;
  st.ss_flags = 0;
  if (::sigaltstack(&st, nullptr) != 0) {
    int e = errno;
    std::free(mem);
    return std::unexpected(errno_code(e));
  }
  return {};
}

void install_thread_alt_stack_best_effort() {
  if (auto r = install_thread_alt_stack(); !r) record_install_error(InstallStep::ThreadAltStack, r.error().value());
}

void record_install_error(InstallStep step, int os_error) {
  std::uint8_t expected = 0;
  // Only the first caller moves the step away from 0; the final release store publishes g_error_os
  // together with the step.
  if (!g_error_step.compare_exchange_strong(expected, kRecording, std::memory_order_acq_rel)) return;
  g_error_os.store(os_error, std::memory_order_relaxed);
  g_error_step.store(static_cast<std::uint8_t>(step), std::memory_order_release);
}

std::optional<RecordedInstallError> last_install_error() {
  auto step = g_error_step.load(std::memory_order_acquire);
  // An acquire load of a finished step makes the relaxed g_error_os load see the value stored
  // before it.
  if (step == 0 || step == kRecording) return std::nullopt;
  return RecordedInstallError{static_cast<InstallStep>(step), g_error_os.load(std::memory_order_relaxed)};
}

// Copies as much as fits and reports false when anything was cut; an empty input always succeeds,
// even with the buffer full.
bool BlockWriter::append_bytes(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (pos >= cap) return false;
  std::size_t n = bytes.size() < cap - pos ? bytes.size() : cap - pos;
  std::memcpy(buf + pos, bytes.data(), n);
  pos += n;
  return n == bytes.size();
}

bool BlockWriter::append_u64(std::uint64_t v) {
  // Twenty digits hold UINT64_MAX; digits are produced right to left, and the do-while makes 0
  // print as "0" (305 gives "5", "0", "3", read back as "305").
  char digits[20];
  std::size_t i = sizeof digits;
  do {
    digits[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return append_bytes(std::string_view(digits + i, sizeof digits - i));
}

std::size_t assemble_block(char* buf, std::string_view version, int signal, std::uint64_t timestamp_ms,
                           const breadcrumbs::Breadcrumb* crumbs, std::size_t count) {
  BlockWriter w{buf, kReportBufferSize};
  bool ok = true;
  ok &= w.append_bytes("\n=== quillmet fatal crash ===\nversion: ");
  ok &= w.append_bytes(version);
  ok &= w.append_bytes("\nsignal: ");
  if (signal < 0) ok &= w.append_bytes("-");
  // Negating through int64 keeps INT_MIN from overflowing before the value is printed as a
  // magnitude after "-".
  ok &= w.append_u64(signal < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(signal))
                                : static_cast<std::uint64_t>(signal));
  ok &= w.append_bytes("\ntimestamp_ms: ");
  ok &= w.append_u64(timestamp_ms);
  ok &= w.append_bytes("\nbreadcrumbs_count: ");
  ok &= w.append_u64(count);
  ok &= w.append_bytes("\n");
  for (std::size_t i = 0; i < count; ++i) {
    ok &= w.append_bytes("breadcrumb: monotonic_ms=");
    ok &= w.append_u64(crumbs[i].monotonic_ms);
    ok &= w.append_bytes(" subsystem=");
    ok &= w.append_bytes(crumbs[i].subsystem);
    ok &= w.append_bytes(" event=");
    ok &= w.append_bytes(crumbs[i].event);
    ok &= w.append_bytes("\n");
  }
  // Any cut overwrites the last 17 bytes with the truncation line and reports the whole buffer as
  // the length.
  if (!ok) {
    std::memcpy(buf + kReportBufferSize - kTruncated.size(), kTruncated.data(), kTruncated.size());
    return kReportBufferSize;
  }
  return w.pos;
}

}  // namespace quillmet::diagnostics::fatal
