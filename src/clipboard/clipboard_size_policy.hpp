#pragma once
// The one guarded reader for turning a file on disk into clipboard content: only regular files
// are admitted and never more than limit + 1 bytes are held, so a device node, a pipe or a
// growing file cannot exhaust memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/bytes.hpp"

namespace quillmet::clipboard::clipboard_size_policy {

struct CappedReadError {
  enum class Kind { TooLarge, Refused, Io } kind;
  std::uint64_t limit = 0;     // TooLarge
  std::string reason;          // Refused: "not a regular file"
  std::error_code io;          // Io

  // "file too large (limit {} bytes)", "refusing to read: {}", or the I/O error's own text.
  std::string display() const;
};

std::expected<Bytes, CappedReadError> admit_and_read_capped(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace quillmet::clipboard::clipboard_size_policy
