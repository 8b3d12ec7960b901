/*
 * Implements the clipboard on Wayland: wl-paste lists the offered types and reads data, and
 * wl-copy writes. get_content and get_image list the types first and then read only what is
 * offered, in the order image, single file, text. get_files reads the URI list only when a
 * file-list type is offered. set_content feeds the bytes to wl-copy's stdin and waits for it to
 * exit within write_limit_, killing it on timeout.
 */
#include "clipboard/wayland.hpp"

#include <array>

#include "clipboard/file_list.hpp"
#include "display_utils.hpp"
#include "logging/log.hpp"
#include "utils/utils.hpp"

namespace quillmet::clipboard {
namespace {

constexpr logging::Target kLog{"quillmet::clipboard::wayland"};
const std::string kPaste{WaylandClipboard::kTool};
const std::string kCopy{WaylandClipboard::kWriteTool};

// A timed_out error becomes a message naming the limit, for example "Timeout after 3000ms". Other
// errors keep their system text.
std::string error_text(const std::error_code& ec, std::chrono::milliseconds limit) {
  if (ec == std::errc::timed_out) return fmt::format("Timeout after {}ms", limit.count());
  return ec.message();
}

}  // namespace

bool WaylandClipboard::types_has_file_uris(std::string_view types) {
  return types.find("text/uri-list") != std::string_view::npos ||
         types.find("x-special/gnome-copied-files") != std::string_view::npos;
}

bool WaylandClipboard::types_has_text(std::string_view types) {
  // These are substring tests, so "text/plain;charset=utf-8" matches "text/plain". The X11 version
  // matches whole lines instead.
  static constexpr std::array<std::string_view, 4> kText{"text/plain", "UTF8_STRING", "STRING", "TEXT"};
  for (auto t : kText) {
    if (types.find(t) != std::string_view::npos) return true;
  }
  return false;
}

ClipResult<void> WaylandClipboard::check_tool() { return utils::check_tool_available(kPaste, kInstallHint); }

bool WaylandClipboard::is_available() {
  // Both the tool check and the Wayland display check must pass.
  return check_tool().has_value() && display_utils::wayland_display_available();
}

ClipResult<std::string> WaylandClipboard::read_types() {
  // Only a failure of the command itself is an error here. The exit status is not checked, and
  // stdout is used as is.
  auto out = utils::run_command_native_timeout(kPaste, {"--list-types"});
  if (!out) return std::unexpected(clipboard_error::read_failed(out.error()));
  return utils::utf8_lossy(out->out);
}

ClipResult<ClipContent> WaylandClipboard::get_content() {
  kLog.trace("WaylandClipboard: getting content from clipboard");
  if (auto t = check_tool(); !t) return std::unexpected(t.error());
  // A failed type listing reads as no types, so the call ends with the no-image error rather than
  // a read error.
  auto types = read_types().value_or("");
  if (utils::has_image_type(types)) {
    // When an image is offered but cannot be read, the code falls through to files and then text.
    if (auto image = get_image()) return ClipContent::image(std::move(image->data), "image/png");
  }
  if (types_has_file_uris(types)) {
    if (auto files = read_file_uris()) {
      auto outcome = content_from_files(*files, "WaylandClipboard");
      if (outcome.kind == FilesOutcome::Kind::Content) return std::move(outcome.content);
      // Refused stops here so the URI list is not synced as text. A read error or Fallback goes on
      // to the text check.
      if (outcome.kind == FilesOutcome::Kind::Refused) return std::unexpected(clipboard_error::no_image());
    }
  }
  if (types_has_text(types)) {
    auto out = utils::run_command_native_timeout(kPaste, {});
    if (!out) return std::unexpected(clipboard_error::read_failed(out.error()));
    if (!out->status.success()) return std::unexpected(clipboard_error::read_failed(utils::utf8_lossy(out->err)));
    return ClipContent::text(utils::utf8_lossy(out->out));
  }
  return std::unexpected(clipboard_error::no_image());
}

ClipResult<ImageData> WaylandClipboard::get_image() {
  kLog.trace("WaylandClipboard: getting image from clipboard");
  if (auto t = check_tool(); !t) return std::unexpected(t.error());
  auto types = read_types();
  if (!types) kLog.debug("wl-paste timeout/error: {}", types.error().text());
  if (!types || !utils::has_image_type(*types)) {
    kLog.debug("WaylandClipboard: no image in clipboard");
    return std::unexpected(clipboard_error::no_image());
  }
  // The image is always requested as image/png, whichever image type was listed.
  auto out = utils::run_command_native_timeout(kPaste, {"--type", "image/png"});
  if (!out) {
    kLog.error("WaylandClipboard: failed to read clipboard: {}", out.error());
    return std::unexpected(clipboard_error::read_failed(out.error()));
  }
  if (!out->status.success()) {
    auto err = utils::utf8_lossy(out->err);
    kLog.error("WaylandClipboard: wl-paste failed: {}", err);
    return std::unexpected(clipboard_error::read_failed(err));
  }
  // Empty output is treated as no image rather than as a zero-byte image.
  if (out->out.empty()) {
    kLog.debug("WaylandClipboard: empty output from wl-paste");
    return std::unexpected(clipboard_error::no_image());
  }
  kLog.debug("WaylandClipboard: successfully read {} bytes", out->out.size());
  return ImageData{std::move(out->out), utils::generate_unique_filename()};
}

ClipResult<std::vector<std::filesystem::path>> WaylandClipboard::read_file_uris() {
  auto out = utils::run_command_native_timeout(kPaste, {"--type", "text/uri-list"});
  if (!out) return std::unexpected(clipboard_error::read_failed(out.error()));
  if (!out->status.success()) return std::unexpected(clipboard_error::read_failed(utils::utf8_lossy(out->err)));
  auto paths = parse_file_uris(utils::utf8_lossy(out->out));
  kLog.debug("WaylandClipboard: found {} file URIs", paths.size());
  return paths;
}

ClipResult<std::vector<std::filesystem::path>> WaylandClipboard::get_files() {
  kLog.debug("WaylandClipboard: checking for files in clipboard");
  if (auto t = check_tool(); !t) return std::unexpected(t.error());
  auto types = read_types();
  if (!types) {
    kLog.debug("wl-paste timeout/error: {}", types.error().text());
    // A failed type listing gives an empty list, not an error, so has_files reads it as no files.
    return std::vector<std::filesystem::path>{};
  }
  if (types_has_file_uris(*types)) return read_file_uris();
  return std::vector<std::filesystem::path>{};
}

ClipResult<void> WaylandClipboard::set_content(const ClipContent& item) {
  kLog.debug("WaylandClipboard: setting clipboard content");
  if (auto t = utils::check_tool_available(kCopy, kInstallHint); !t) return std::unexpected(t.error());
  // Images go under their own MIME type, file items as application/octet-stream, and everything
  // else as text/plain.
  std::string type = "text/plain";
  if (const auto* image = item.content_type.as_image()) {
    type = image->mime;
  } else if (item.content_type.is_file()) {
    type = "application/octet-stream";
  }
  // stdout is discarded. stderr is piped so that a failure can report wl-copy's own text.
  auto child = utils::Child::spawn(kCopy, {"--type", type},
                                   {.in = utils::Stdio::Pipe, .out = utils::Stdio::Null, .err = utils::Stdio::Pipe, .own_process_group = true});
  if (!child) {
    kLog.error("WaylandClipboard: failed to spawn wl-copy: {}", child.error().message());
    return std::unexpected(clipboard_error::write_failed(child.error().message()));
  }
  // A wl-copy that stops reading or never exits would otherwise hold the caller for ever.
  auto deadline = utils::Clock::now() + write_limit_;
  if (child->has_stdin()) {
    if (auto w = child->write_stdin(item.data, write_limit_); !w) {
      auto why = error_text(w.error(), write_limit_);
      kLog.error("WaylandClipboard: failed to write to wl-copy stdin: {}", why);
      child->close_stdin();
      (void)child->kill();
      (void)child->wait();
      return std::unexpected(clipboard_error::write_failed(why));
    }
    child->close_stdin();
    // The deadline restarts once stdin is closed, so exiting gets a full limit of its own.
    // Example: with 3000 ms and a write that ends at 2000 ms, wl-copy has until 5000 ms to exit.
    deadline = utils::Clock::now() + write_limit_;
  }
  Bytes err;
  auto st = child->wait_collecting_err(deadline, err, 64 * 1024);
  if (!st || !*st) {
    // An error result is a failed wait. A successful wait with no status means the deadline
    // passed, and it is reported as a timeout.
    auto why = st ? fmt::format("Timeout after {}ms", write_limit_.count()) : st.error().message();
    kLog.error("WaylandClipboard: failed to wait for wl-copy: {}", why);
    (void)child->kill();
    (void)child->wait();
    return std::unexpected(clipboard_error::write_failed(why));
  }
  // Here wl-copy has exited by itself, so only its status and stderr text are reported.
  if (!(*st)->success()) {
    auto text = utils::utf8_lossy(err);
    kLog.error("WaylandClipboard: wl-copy failed: {}", text);
    return std::unexpected(clipboard_error::write_failed(text));
  }
  kLog.info("WaylandClipboard: successfully wrote {} bytes to clipboard", item.data.size());
  return {};
}

}  // namespace quillmet::clipboard
