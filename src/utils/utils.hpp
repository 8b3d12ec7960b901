#pragma once
// Running the external programs behind the clipboard (xclip, wl-paste, wl-copy) and the
// ssh/scp path so that a hung tool cannot stall the caller, plus small helpers around them.
// All of these block the calling thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/clipboard_error.hpp"
#include "common/bytes.hpp"
#include "utils/process.hpp"
#include "utils/transport_error.hpp"
#include "common/text.hpp"

namespace quillmet::utils {

// The fixed limit of every clipboard read.
inline constexpr std::chrono::milliseconds kNativeTimeout{3000};
// A tool's standard output beyond this fails the run: the clipboard never holds more than a
// few hundred MiB, and a tool that prints for ever must not take the process's memory.
inline constexpr std::size_t kMaxCapturedOutput = 256u * 1024 * 1024;

// Runs `program` with a fixed 3 s limit; kills it (and whatever it started) when it passes.
// A non-zero exit status is not an error: callers inspect it.
std::expected<Output, std::string> run_command_native_timeout(const std::string& program,
                                                              const std::vector<std::string>& args);
// The same with the limit and output bound given, for callers and tests that need others.
std::expected<Output, std::string> run_command_limited(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       std::chrono::milliseconds limit, std::size_t max_output);

// Runs `program` under the system's `timeout` tool with a limit in seconds (without a limit
// when `timeout` is missing).
std::expected<Output, TransportError> run_command_with_timeout(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               std::uint64_t seconds);

// Asks `which` whether `tool` is installed; warns once per tool and process when it is not.
std::expected<void, ClipboardError> check_tool_available(const std::string& tool, std::string_view hint);

// Whether a list of offered formats names an image format that can be read as PNG.
bool has_image_type(std::string_view formats);

// "clipboard_{uuid}.png" / "clipboard_{uuid}.jpg" with a random v4 UUID as 32 hex digits.
std::string generate_unique_filename();
std::string generate_unique_filename_jpeg();

// Decodes an image file (PNG, JPEG, GIF, BMP ...) and encodes it as JPEG at `quality`.
// Failures are the save error with "decode: {}" or "encode: {}".
std::expected<Bytes, ClipboardError> compress_to_jpeg(ByteView bytes, std::uint8_t quality);

// Bytes as text with every ill-formed UTF-8 sequence replaced by U+FFFD.
inline std::string utf8_lossy(std::string_view bytes) { return text::utf8_lossy(bytes); }
inline std::string utf8_lossy(ByteView bytes) { return text::utf8_lossy(as_chars(bytes)); }

// ["a", "b"]: an argument list as log lines show it.
std::string args_debug(const std::vector<std::string>& args);

}  // namespace quillmet::utils
