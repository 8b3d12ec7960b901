/*
 * Runs external commands on top of Child, in three ways: a bounded run with its own deadline, a
 * run wrapped by the timeout tool, and a which probe that checks whether a tool is installed and
 * warns once per missing tool. Also holds small helpers: a quoted argument list for logs,
 * detection of image MIME types in a format list, and random file names.
 */
#include "utils/utils.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "common/debug_text.hpp"
#include "common/global.hpp"
#include "content.hpp"
#include "logging/log.hpp"

namespace quillmet::utils {
namespace {

constexpr logging::Target kLog{"quillmet::utils"};

// Names of tools already warned about, guarded by Global, so each missing tool logs its warning
// only the first time.
Global<std::vector<std::string>>& warned() {
  static Global<std::vector<std::string>> g;
  return g;
}

// Builds a version 4 UUID from 16 random bytes. Byte 6 gets version nibble 4 and byte 8 gets
// variant bits 10, and the result prints as 32 lowercase hex digits with no dashes.
std::string uuid_v4_simple() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Throws instead of returning a name built from bytes that were never filled.
    throw std::runtime_error("random source failed");
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (auto v : b) out += fmt::format("{:02x}", v);
  return out;
}

// Runs a short helper (which) to completion; only whether it could start and its status matter.
std::expected<ExitStatus, std::error_code> run_quiet(const std::string& program, const std::vector<std::string>& args) {
  auto child = Child::spawn(program, args, {.in = Stdio::Inherit, .out = Stdio::Pipe, .err = Stdio::Pipe});
  if (!child) return std::unexpected(child.error());
  // No deadline is set. Output over 1 MiB is reported as message_size, and a non-zero exit is
  // still returned as a status.
  auto out = child->capture(std::nullopt, 1024 * 1024);
  if (!out) {
    if (out.error().kind == CaptureError::Kind::Io) return std::unexpected(out.error().io);
    return std::unexpected(std::make_error_code(std::errc::message_size));
  }
  return out->status;
}

}  // namespace

// Joins the quoted items as [x, y]; an empty list gives [].
std::string args_debug(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += debug_text::quote(args[i]);
  }
  return out + "]";
}

std::expected<Output, std::string> run_command_limited(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       std::chrono::milliseconds limit, std::size_t max_output) {
  kLog.trace("Running command with native {}ms timeout: {} {}", limit.count(), program, args_debug(args));
  // A real process on a real clock: the deadline cannot follow a test clock.
  auto deadline = Clock::now() + limit;
  auto child = Child::spawn(program, args,
                            {.in = Stdio::Inherit, .out = Stdio::Pipe, .err = Stdio::Pipe, .own_process_group = true});
  if (!child) return std::unexpected(fmt::format("Failed to spawn {}: {}", program, child.error().message()));
  auto out = child->capture(deadline, max_output);
  // A non-zero exit still counts as success here; callers check out->status.
  if (out) return std::move(*out);
  switch (out.error().kind) {
    case CaptureError::Kind::Timeout:
      kLog.warn("Command '{}' timed out after {}ms", program, limit.count());
      return std::unexpected(fmt::format("Timeout after {}ms", limit.count()));
    case CaptureError::Kind::TooLarge:
      kLog.warn("Command '{}' printed more than {} bytes", program, max_output);
      return std::unexpected(fmt::format("Output of {} exceeded {} bytes", program, max_output));
    case CaptureError::Kind::Io:
      break;
  }
  return std::unexpected(fmt::format("Command {} failed: {}", program, out.error().io.message()));
}

std::expected<Output, std::string> run_command_native_timeout(const std::string& program,
                                                              const std::vector<std::string>& args) {
  return run_command_limited(program, args, kNativeTimeout, kMaxCapturedOutput);
}

std::expected<Output, TransportError> run_command_with_timeout(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               std::uint64_t seconds) {
  kLog.debug("Running command with {}s timeout: {} {}", seconds, program, args_debug(args));
  // which is run on every call. If it cannot start or does not find timeout, the command runs with
  // no time limit.
  auto which = run_quiet("which", {"timeout"});
  bool have_timeout = which && which->success();
  std::string run_program = program;
  std::vector<std::string> run_args;
  if (have_timeout) {
    run_program = "timeout";
    // With seconds 30 and program scp with args a b, this runs: timeout 30s scp a b.
    run_args.push_back(fmt::format("{}s", seconds));
    run_args.push_back(program);
    run_args.insert(run_args.end(), args.begin(), args.end());
  } else {
    kLog.warn("'{}' not available, running without timeout", "timeout");
    run_args = args;
  }
  auto child = Child::spawn(run_program, run_args, {.in = Stdio::Inherit, .out = Stdio::Pipe, .err = Stdio::Pipe});
  if (!child) {
    kLog.error("Failed to execute command '{}': {}", program, child.error().message());
    return std::unexpected(transport_error::transfer_failed(
        fmt::format("Failed to execute {}: {}", program, child.error().message())));
  }
  // No deadline is set here: the time limit comes only from the timeout tool.
  auto out = child->capture(std::nullopt, kMaxCapturedOutput);
  if (!out) {
    // Timeout cannot occur without a deadline, so any kind other than TooLarge is Io.
    std::string why = out.error().kind == CaptureError::Kind::TooLarge
                          ? fmt::format("output exceeded {} bytes", kMaxCapturedOutput)
                          : out.error().io.message();
    kLog.error("Failed to execute command '{}': {}", program, why);
    return std::unexpected(transport_error::transfer_failed(fmt::format("Failed to execute {}: {}", program, why)));
  }
  // timeout exits with 124 when the limit expired; any exit code of 124 is reported as a timeout.
  if (out->status.code() == 124) {
    kLog.error("Command timed out after {} seconds", seconds);
    return std::unexpected(transport_error::timeout(seconds));
  }
  return std::move(*out);
}

// Fails with read_failed when which cannot be run, and with tool_not_found when which reports the
// tool missing.
std::expected<void, ClipboardError> check_tool_available(const std::string& tool, std::string_view hint) {
  auto st = run_quiet("which", {tool});
  if (!st) {
    kLog.error("Failed to execute 'which {}': {}", tool, st.error().message());
    return std::unexpected(clipboard_error::read_failed(fmt::format("Cannot check for {}: {}", tool, st.error().message())));
  }
  if (st->success()) {
    kLog.debug("Tool '{}' found", tool);
    return {};
  }
  bool first = warned().with([&](std::vector<std::string>& names) {
    if (std::find(names.begin(), names.end(), tool) != names.end()) return false;
    names.push_back(tool);
    return true;
  });
  if (first) kLog.warn("Tool '{}' not found. Install: {}", tool, hint);
  return std::unexpected(clipboard_error::tool_not_found(tool, hint));
}

// Uses a substring search, so formats can be any text: "text/plain image/png" matches.
bool has_image_type(std::string_view formats) {
  static constexpr std::array<std::string_view, 7> kImage{"image/png", "image/jpeg", "image/jpg",  "image/gif",
                                                          "image/bmp", "image/x-png", "image/x-bmp"};
  return std::any_of(kImage.begin(), kImage.end(),
                     [&](std::string_view t) { return formats.find(t) != std::string_view::npos; });
}

// The two names differ only in their extension; each call draws a new random part.
std::string generate_unique_filename() { return fmt::format("clipboard_{}.png", uuid_v4_simple()); }
std::string generate_unique_filename_jpeg() { return fmt::format("clipboard_{}.jpg", uuid_v4_simple()); }


}  // namespace quillmet::utils
