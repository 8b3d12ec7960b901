#pragma once
// The interface through which the whole system reads and writes the local clipboard, with the
// operations both backends share, and the choice of backend for the running desktop.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "clipboard/clipboard_error.hpp"
#include "content.hpp"

namespace quillmet::clipboard {

template <class T>
using ClipResult = std::expected<T, ClipboardError>;

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The backend's tool is installed and its display answers.
  virtual bool is_available() = 0;
  // The clipboard's image with a fresh file name; the no-image error when none is offered.
  virtual ClipResult<ImageData> get_image() = 0;
  // Writes the image into `dir` (created when missing) under its file name.
  virtual ClipResult<std::filesystem::path> save_to_file(const std::filesystem::path& dir);
  virtual ClipResult<std::filesystem::path> save_to_file_jpeg(const std::filesystem::path& dir, std::uint8_t quality);
  // The current item: an image, else a single copied file, else text.
  virtual ClipResult<ClipContent> get_content() = 0;
  virtual ClipResult<void> set_file_reference(const std::filesystem::path& path);
  virtual bool supports_file_reference() { return false; }
  // Puts the item on the clipboard so that it stays there after the call returns.
  virtual ClipResult<void> set_content(const ClipContent& item) = 0;
  virtual std::optional<std::uint64_t> change_count() { return std::nullopt; }
  virtual bool came_from_own_device() { return false; }
  // Lets a process that keeps the written content alive outlive this value.
  virtual void detach() {}
  // Local files the clipboard names as a file list; empty when it names none.
  virtual ClipResult<std::vector<std::filesystem::path>> get_files() = 0;
  virtual bool has_files();
};

// Wayland when its socket answers, else X11 (whether X11 works is what is_available says).
std::unique_ptr<Clipboard> create_clipboard();
std::shared_ptr<Clipboard> create_clipboard_arc();

}  // namespace quillmet::clipboard
