#pragma once
// Whole-file reads and crash-safe whole-file writes. A write goes to a temporary file in the
// target's folder, is flushed to disk and renamed over the target, so a crash leaves either
// the old or the new content, never a torn file.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "common/bytes.hpp"

namespace quillmet::fs {

struct WriteOptions {
  // Permission bits of the new file (applied regardless of the umask); nullopt keeps 0644
  // less the umask, or the old file's bits when it exists.
  std::optional<mode_t> mode;
  // Create missing parent folders first.
  bool create_parents = true;
};

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, ByteView data,
                                                  WriteOptions options = {});
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  std::string_view text, WriteOptions options = {});

std::expected<std::string, std::error_code> read_text(const std::filesystem::path& path);
std::expected<Bytes, std::error_code> read_bytes(const std::filesystem::path& path);

}  // namespace quillmet::fs
