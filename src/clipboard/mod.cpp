/*
 * Gives the clipboard operations that are built on the backend's own get_image and get_files, and
 * picks the backend. Both save methods fetch the image and then hand the bytes to write_file,
 * which creates the directory and overwrites the target.
 */
#include "clipboard/mod.hpp"

#include <fstream>

#include "clipboard/wayland.hpp"
#include "clipboard/x11.hpp"
#include "common/debug_text.hpp"
#include "display_utils.hpp"
#include "logging/log.hpp"
#include "utils/utils.hpp"

namespace quillmet::clipboard {
namespace {

constexpr logging::Target kLog{"quillmet::clipboard"};

ClipResult<void> write_file(const std::filesystem::path& dir, const std::filesystem::path& path, ByteView bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(clipboard_error::save_failed(ec.message()));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(clipboard_error::save_failed(std::error_code(errno, std::system_category()).message()));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream is checked again after close, so a failed write or flush is reported as a save
  // error.
  if (!out) return std::unexpected(clipboard_error::save_failed(std::error_code(errno, std::system_category()).message()));
  return {};
}

}  // namespace

ClipResult<std::filesystem::path> Clipboard::save_to_file(const std::filesystem::path& dir) {
  auto image = get_image();
  if (!image) return std::unexpected(image.error());
  // An existing file of the same name in dir is truncated and overwritten.
  auto path = dir / image->filename;
  if (auto w = write_file(dir, path, image->data); !w) return std::unexpected(w.error());
  return path;
}

ClipResult<std::filesystem::path> Clipboard::save_to_file_jpeg(const std::filesystem::path& dir, std::uint8_t quality) {
  auto image = get_image();
  if (!image) return std::unexpected(image.error());
  auto jpeg = utils::compress_to_jpeg(image->data, quality);
  // A failed JPEG compression is reported as a save error carrying the compressor's text.
  if (!jpeg) return std::unexpected(clipboard_error::save_failed(jpeg.error().text()));
  auto path = dir / utils::generate_unique_filename_jpeg();
  if (auto w = write_file(dir, path, *jpeg); !w) return std::unexpected(w.error());
  // The KB figure uses integer division: 150000 bytes log as 146 KB.
  kLog.info("Saved JPEG (quality {}): {} ({} KB)", quality, path.string(), jpeg->size() / 1024);
  return path;
}

ClipResult<void> Clipboard::set_file_reference(const std::filesystem::path&) {
  // The base class never supports file references, and supports_file_reference returns false to
  // match.
  return std::unexpected(clipboard_error::unsupported_platform());
}

bool Clipboard::has_files() {
  auto files = get_files();
  // An error from get_files counts as having no files.
  return files && !files->empty();
}

std::unique_ptr<Clipboard> create_clipboard() {
  // X11 is chosen without any check, so callers still need is_available.
  if (display_utils::wayland_display_available()) return std::make_unique<WaylandClipboard>();
  return std::make_unique<X11Clipboard>();
}

std::shared_ptr<Clipboard> create_clipboard_arc() { return std::shared_ptr<Clipboard>(create_clipboard()); }

}  // namespace quillmet::clipboard
