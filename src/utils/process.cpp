/*
 * Wraps posix_spawnp in a Child that owns the pid and the parent's ends of up to three pipes.
 * spawn plans each standard stream as inherited, /dev/null or a pipe, clears the child's signal
 * mask, restores default SIGPIPE handling, and can give the child a process group of its own.
 * After spawning, the caller feeds stdin with write_stdin, drains output with capture or
 * wait_collecting_err, and reaps with try_wait, wait or wait_until. These cache the exit status so
 * later calls return it again. kill signals the whole group when the child leads one.
 */
#include "utils/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillmet::utils {
namespace {

// Must be called right after the failing call, before anything else can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// RAII wrapper, so every early return from spawn destroys the file actions.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Attr {
  posix_spawnattr_t a;
  Attr() { posix_spawnattr_init(&a); }
  ~Attr() { posix_spawnattr_destroy(&a); }
};

// Blocks SIGPIPE on this thread while alive, so a write to a pipe whose reader died fails with
// EPIPE instead of killing the process; a SIGPIPE raised meanwhile is consumed.
class SigpipeGuard {
 public:
  // Records whether SIGPIPE was already pending before blocking it, so the destructor consumes
  // only a SIGPIPE raised while the guard was alive.
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        // A zero timeout makes sigtimedwait take the pending SIGPIPE without blocking; it retries
        // only when interrupted.
        while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
        }
      }
    }
    // Restores the thread's previous mask instead of just unblocking SIGPIPE, so an earlier block
    // stays in place.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

// Returns -1 (no limit) for poll when there is no deadline. The remaining time is rounded up, so a
// deadline 0.3 ms away gives 1, not 0, and capped at 60 s; a deadline already passed gives 0.
int remaining_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Closes only valid descriptors and always resets to -1, so a second call does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// True only for a normal exit with code 0; death by a signal never counts as success.
bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }
std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}
std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

std::expected<Child, std::error_code> Child::spawn(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   SpawnOptions options) {
  Child child;
  // Each pair holds a pipe's read end [0] and write end [1]; -1 means that stream has no pipe.
  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
  };
  FileActions fa;
  // target is the child's descriptor number (0, 1 or 2). child_reads chooses which pipe end the
  // child gets: the read end for stdin, the write end for stdout and stderr.
  auto plan = [&](Stdio how, std::array<int, 2>& p, int target, bool child_reads) -> std::error_code {
    switch (how) {
      case Stdio::Inherit:
        return {};
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
        return {};
      case Stdio::Pipe:
        // O_CLOEXEC closes both original pipe descriptors in the child at exec. The dup2 copy on
        // target has the flag cleared, so only that copy survives.
        if (::pipe2(p.data(), O_CLOEXEC) != 0) return last_error();
        posix_spawn_file_actions_adddup2(&fa.fa, child_reads ? p[0] : p[1], target);
        return {};
    }
    return {};
  };
  // The comma expression first closes any pipes created so far, then returns the error.
  if (auto ec = plan(options.in, in, 0, true)) return cleanup(), std::unexpected(ec);
  if (auto ec = plan(options.out, out, 1, false)) return cleanup(), std::unexpected(ec);
  if (auto ec = plan(options.err, err, 2, false)) return cleanup(), std::unexpected(ec);

  Attr attr;
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // The child starts with no signals blocked and SIGPIPE at its default action, whatever this
  // thread's mask is at the time, for example while a SigpipeGuard is active.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setsigdefault(&attr.a, &pipe_only);
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group id 0 makes the child's group id equal to its own pid, so it leads a new group.
    posix_spawnattr_setpgroup(&attr.a, 0);
  }
  posix_spawnattr_setflags(&attr.a, flags);

  std::vector<char*> argv;
  // argv[0] is the program name as given and the arguments follow. exec requires a terminating
  // nullptr; the const_cast only fits the char* signature.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno, so rc becomes the error code
  // directly.
  int rc = posix_spawnp(&pid, program.c_str(), &fa.fa, &attr.a, argv.data(), environ);
  if (rc != 0) {
    cleanup();
    return std::unexpected(std::error_code(rc, std::system_category()));
  }
  child.pid_ = pid;
  child.group_ = options.own_process_group;
  // The child's pipe ends are closed in the parent. Otherwise the parent's own write end of stdout
  // would keep the pipe open, and reads would never see end of file.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  child.in_ = std::exchange(in[1], -1);
  child.out_ = std::exchange(out[0], -1);
  child.err_ = std::exchange(err[0], -1);
  // Only stdin is made non-blocking, so write_stdin gets EAGAIN and can poll. The output pipes
  // stay blocking, and capture reads them only after poll reports data.
  if (child.in_ >= 0) ::fcntl(child.in_, F_SETFL, ::fcntl(child.in_, F_GETFL) | O_NONBLOCK);
  return child;
}

// The moved-from object is left with -1 for its pid and descriptors, so its destructor closes
// nothing and its wait and kill report no child.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      group_(o.group_),
      reaped_(o.reaped_),
      status_(o.status_),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The current descriptors are closed before taking over; the current child is neither killed
    // nor waited for.
    close_fds();
    pid_ = std::exchange(o.pid_, -1);
    group_ = o.group_;
    reaped_ = o.reaped_;
    status_ = o.status_;
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
  }
  return *this;
}

Child::~Child() { close_fds(); }

void Child::close_fds() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::close_stdin() { close_fd(in_); }

// With pid -1, later calls to wait, try_wait and kill report no child.
void Child::release() {
  close_fds();
  pid_ = -1;
}

std::expected<void, std::error_code> Child::write_stdin(ByteView data, std::chrono::milliseconds stall_limit) {
  if (in_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  // The guard lasts for the whole loop, so a broken pipe comes back as EPIPE through last_error.
  SigpipeGuard guard;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN, or a zero return, falls through to poll. Any other error, such as EPIPE, ends the
    // write.
    if (n < 0 && errno != EAGAIN) return std::unexpected(last_error());
    // The pipe is full: wait for the child to read, but not for ever.
    pollfd p{in_, POLLOUT, 0};
    // stall_limit bounds each wait for room in the pipe, not the whole write, so a child that
    // reads slowly but steadily never times out.
    int r = ::poll(&p, 1, static_cast<int>(stall_limit.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(last_error());
    if (r == 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
  }
  return {};
}

std::expected<Output, CaptureError> Child::capture(std::optional<Clock::time_point> deadline,
                                                   std::size_t max_out, std::size_t max_err) {
  Output result;
  // Closes the pipes first, then kills and reaps, so no failure returns while the child still
  // holds live pipes to this process.
  auto fail = [&](CaptureError e) -> std::unexpected<CaptureError> {
    close_fds();
    kill();
    (void)wait();
    return std::unexpected(e);
  };
  std::array<char, 65536> buf;
  // Runs until both pipes reach end of file. A stream that was never piped starts at -1 and is
  // never polled.
  while (out_ >= 0 || err_ >= 0) {
    std::array<pollfd, 2> fds{};
    int n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    int timeout = remaining_ms(deadline);
    // A timeout of 0 with a deadline means the deadline has passed. Without a deadline the timeout
    // is -1, so this check never fires.
    if (deadline && timeout == 0 && Clock::now() >= *deadline) return fail({CaptureError::Kind::Timeout, {}});
    int r = ::poll(fds.data(), static_cast<nfds_t>(n), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail({CaptureError::Kind::Io, last_error()});
    }
    if (r == 0) continue;  // the deadline is checked at the top
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // The reference lets close_fd set out_ or err_ to -1 at end of file, which drops that stream
      // from the next poll.
      int& fd = fds[i].fd == out_ ? out_ : err_;
      bool is_out = &fd == &out_;
      ssize_t got = ::read(fd, buf.data(), buf.size());
      // EINTR or EAGAIN skips only this descriptor for now; it is polled again on the next round.
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) return fail({CaptureError::Kind::Io, last_error()});
      if (got == 0) {
        close_fd(fd);
        continue;
      }
      auto* first = reinterpret_cast<const std::uint8_t*>(buf.data());
      if (is_out) {
        // Standard output is all or nothing. With max_out 100, 60 bytes held and 50 more read, the
        // capture fails rather than truncating.
        if (result.out.size() + static_cast<std::size_t>(got) > max_out) {
          return fail({CaptureError::Kind::TooLarge, {}});
        }
        result.out.insert(result.out.end(), first, first + got);
      } else if (result.err.size() < max_err) {
        auto keep = std::min(static_cast<std::size_t>(got), max_err - result.err.size());
        result.err.insert(result.err.end(), first, first + keep);
      }
    }
  }
  if (deadline) {
    // The pipes can close before the child exits, so the reap is bounded by the same deadline. A
    // child still running then counts as Timeout.
    auto st = wait_until(*deadline);
    if (!st) return fail({CaptureError::Kind::Io, st.error()});
    if (!*st) return fail({CaptureError::Kind::Timeout, {}});
    result.status = **st;
  } else {
    auto st = wait();
    if (!st) return fail({CaptureError::Kind::Io, st.error()});
    result.status = *st;
  }
  return result;
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  // Once reaped, the cached status is returned and waitpid is not called again.
  if (reaped_) return status_;
  if (pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_error());
  // With WNOHANG, waitpid returns 0 while the child is still running.
  if (r == 0) return std::nullopt;
  reaped_ = true;
  status_.raw = st;
  return status_;
}

std::expected<ExitStatus, std::error_code> Child::wait() {
  if (reaped_) return status_;
  if (pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  // Closing stdin first lets a child that reads to the end of its input finish, instead of waiting
  // for ever.
  close_fd(in_);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_error());
  reaped_ = true;
  status_.raw = st;
  return status_;
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::wait_until(Clock::time_point deadline) {
  for (;;) {
    auto st = try_wait();
    if (!st || *st) return st;
    if (Clock::now() >= deadline) return std::nullopt;
    // Checks every 2 ms, because waitpid has no form with a timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::wait_collecting_err(Clock::time_point deadline,
                                                                                     Bytes& err, std::size_t max_err) {
  // Made non-blocking so drain stops at EAGAIN, instead of blocking on a pipe still held open by a
  // process the child left behind.
  if (err_ >= 0) ::fcntl(err_, F_SETFL, ::fcntl(err_, F_GETFL) | O_NONBLOCK);
  std::array<char, 4096> buf;
  auto drain = [&] {
    while (err_ >= 0) {
      ssize_t got = ::read(err_, buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got == 0) close_fd(err_);
        return;
      }
      // Bytes past max_err are read and dropped. The inner min keeps the subtraction from wrapping
      // when err already holds more than max_err on entry.
      auto keep = std::min(static_cast<std::size_t>(got), max_err - std::min(max_err, err.size()));
      err.insert(err.end(), buf.data(), buf.data() + keep);
    }
  };
  for (;;) {
    drain();
    auto st = try_wait();
    if (!st) return st;
    if (*st) {
      // A second drain picks up output written just before the exit.
      drain();
      return st;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Between exit checks, waits up to 2 ms for more standard error, or just sleeps once the pipe
    // is closed.
    if (err_ >= 0) {
      pollfd p{err_, POLLIN, 0};
      (void)::poll(&p, 1, 2);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

// Only sends the signal; the caller must still reap the child, as capture's failure path does with
// wait.
std::error_code Child::kill() {
  if (pid_ <= 0) return std::make_error_code(std::errc::no_child_process);
  // After reaping, no signal is sent.
  if (reaped_) return {};
  // A group leader that already exited but is not reaped still names its group.
  if (::kill(group_ ? -pid_ : pid_, SIGKILL) != 0) return last_error();
  return {};
}

}  // namespace quillmet::utils
