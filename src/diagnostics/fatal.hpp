#pragma once
// Evidence of fatal signals (SIGSEGV, SIGABRT, SIGBUS, SIGILL): a plain-text block appended to
// crash.log by an async-signal-safe handler that runs on a per-thread alternate stack, after
// which the signal ends the process as it would have anyway.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "diagnostics/breadcrumbs.hpp"

namespace quillmet::diagnostics::fatal {

enum class InstallStep : std::uint8_t {
  None = 0,
  CrashLog = 1,
  MainThreadAltStack = 2,
  ThreadAltStack = 3,
  Sigaction = 4,
  WindowsExceptionFilter = 5,
};
std::string_view install_step_name(InstallStep step);

struct InstallError {
  InstallStep step = InstallStep::None;
  std::error_code os;
  std::string display() const;  // "CrashLog: No such file or directory"
};

inline constexpr std::size_t kReportBufferSize = 16384;
inline constexpr std::size_t kAltStackSize = 65536;

// Runs the installation once per process; failures print
// "Failed to install fatal signal diagnostics: {}" and are kept for the doctor.
void install();

// The first call in every thread the program starts; failures are only recorded.
void install_thread_alt_stack_best_effort();
std::expected<void, std::error_code> install_thread_alt_stack();

void record_install_error(InstallStep step, int os_error);
struct RecordedInstallError {
  InstallStep step;
  int os_error;
};
// The first recorded error, if any.
std::optional<RecordedInstallError> last_install_error();

// Appends into a fixed buffer without allocating; both report whether everything fitted.
struct BlockWriter {
  char* buf;
  std::size_t cap;
  std::size_t pos = 0;
  bool append_bytes(std::string_view bytes);
  bool append_u64(std::uint64_t v);
};

// Assembles the crash block into `buf` (kReportBufferSize bytes) and returns its length; an
// oversized block is cut and ends with "\ntruncated: true\n". Async-signal-safe.
std::size_t assemble_block(char* buf, std::string_view version, int signal, std::uint64_t timestamp_ms,
                           const breadcrumbs::Breadcrumb* crumbs, std::size_t count);

}  // namespace quillmet::diagnostics::fatal
