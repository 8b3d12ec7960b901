#pragma once
// The error of every clipboard operation, with its display texts.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error.hpp"

namespace quillmet {

enum class ClipboardErrorKind {
  ToolNotFound,         // "clipboard tool not found: {}. Install: {}"
  NoImage,              // "no image in clipboard"
  UnsupportedPlatform,  // "unsupported platform"
  ReadFailed,           // "failed to read clipboard: {}"
  WriteFailed,          // "failed to write clipboard: {}"
  SaveFailed,           // "failed to save image: {}"
};

using ClipboardError = Error<ClipboardErrorKind>;

namespace clipboard_error {

inline ClipboardError tool_not_found(std::string_view tool, std::string_view hint) {
  return {ClipboardErrorKind::ToolNotFound, fmt::format("clipboard tool not found: {}. Install: {}", tool, hint)};
}
inline ClipboardError no_image() { return {ClipboardErrorKind::NoImage, "no image in clipboard"}; }
inline ClipboardError unsupported_platform() {
  return {ClipboardErrorKind::UnsupportedPlatform, "unsupported platform"};
}
inline ClipboardError read_failed(std::string_view why) {
  return {ClipboardErrorKind::ReadFailed, fmt::format("failed to read clipboard: {}", why)};
}
inline ClipboardError write_failed(std::string_view why) {
  return {ClipboardErrorKind::WriteFailed, fmt::format("failed to write clipboard: {}", why)};
}
inline ClipboardError save_failed(std::string_view why) {
  return {ClipboardErrorKind::SaveFailed, fmt::format("failed to save image: {}", why)};
}

}  // namespace clipboard_error
}  // namespace quillmet
