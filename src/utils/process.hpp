#pragma once
// Child processes of the clipboard tools: spawning with chosen standard streams, bounded
// capture of their output, deadline-limited feeding of their input, waiting and killing.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "common/bytes.hpp"

namespace quillmet::utils {

enum class Stdio { Inherit, Pipe, Null };

struct SpawnOptions {
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  // The child leads a process group of its own, so a kill also reaches anything it started.
  bool own_process_group = false;
};

struct ExitStatus {
  int raw = 0;  // as waitpid reports it
  bool success() const;
  // Exit code of a normal exit; nothing when a signal ended the process.
  std::optional<int> code() const;
  std::optional<int> signal() const;
};

struct Output {
  ExitStatus status;
  Bytes out;
  Bytes err;
};

// Why a capture did not produce an Output.
struct CaptureError {
  enum class Kind { Timeout, TooLarge, Io } kind;
  std::error_code io;  // for Io
};

using Clock = std::chrono::steady_clock;

class Child {
 public:
  // The program is looked up on PATH. Fails with the error of the spawn (ENOENT etc.).
  static std::expected<Child, std::error_code> spawn(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     SpawnOptions options = {});
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closes the parent's pipe ends; neither kills nor waits (a running child keeps running).
  ~Child();

  pid_t pid() const { return pid_; }
  bool has_stdin() const { return in_ >= 0; }
  void close_stdin();

  // Writes all bytes to the child's standard input; fails when the child stops reading for
  // `stall_limit` (ETIMEDOUT) or the pipe breaks.
  std::expected<void, std::error_code> write_stdin(ByteView data, std::chrono::milliseconds stall_limit);

  // Reads both output pipes to their end and then reaps the child. Without a deadline it waits
  // as long as the child runs. Standard output beyond `max_out` bytes fails the capture;
  // standard error keeps only its first `max_err` bytes. On any failure the child (its group,
  // when it has one) is killed and reaped before returning.
  std::expected<Output, CaptureError> capture(std::optional<Clock::time_point> deadline,
                                              std::size_t max_out, std::size_t max_err = 64 * 1024);

  // Non-blocking exit check: the status once exited, else nothing.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  std::expected<ExitStatus, std::error_code> wait();
  // Waits until the deadline; nothing when the child is still running then.
  std::expected<std::optional<ExitStatus>, std::error_code> wait_until(Clock::time_point deadline);
  // Waits until the child exits or the deadline passes, meanwhile collecting up to `max_err`
  // bytes of its standard error. Only the child's exit counts: a background process it left
  // holding the pipe (as wl-copy does) does not keep this waiting.
  std::expected<std::optional<ExitStatus>, std::error_code> wait_collecting_err(Clock::time_point deadline,
                                                                                Bytes& err, std::size_t max_err);
  // SIGKILL to the child, or to its whole group when it leads one.
  std::error_code kill();
  bool reaped() const { return reaped_; }

  // Forgets the child without waiting for it: it runs on, unowned.
  void release();

 private:
  Child() = default;
  void close_fds();

  pid_t pid_ = -1;
  bool group_ = false;
  bool reaped_ = false;
  ExitStatus status_{};
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

}  // namespace quillmet::utils
