/*
 * Reads the current clipboard through a fresh backend. When it holds text naming an existing file
 * inside the sync folder, that file is written back: PNG and JPEG files as image content, anything
 * else as the expanded path text. The returned hash is that of the bytes written. detach is called
 * after each successful write so that the written content outlives the backend.
 */
#include "clipboard/restore.hpp"

#include <algorithm>

#include <sys/stat.h>

#include "clipboard/mod.hpp"
#include "common/debug_text.hpp"
#include "clipboard/clipboard_size_policy.hpp"
#include "clipboard/file_list.hpp"
#include "logging/log.hpp"
#include "paths/paths.hpp"
#include "utils/utils.hpp"

namespace quillmet::clipboard::restore {
namespace {

constexpr logging::Target kLog{"quillmet::clipboard::restore"};

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Inside the sync folder both as written ("..", "sync2" refused) and once symbolic links are
// resolved, so neither a ".." nor a link can lead the restore out of it.
bool inside_sync_dir(const std::filesystem::path& path, const std::filesystem::path& sync) {
  if (!paths::is_within(path, sync)) return false;
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return true;  // missing: reported as not found below
  auto real_sync = std::filesystem::canonical(sync, ec);
  // When the sync folder itself cannot be resolved, no path is treated as inside it.
  if (ec) return false;
  return paths::is_within(real, real_sync);
}

}  // namespace

std::optional<std::uint64_t> restore_clipboard_from_sync_path() {
  kLog.debug("restore_clipboard: checking clipboard for sync path");
  auto board = create_clipboard();
  auto content = board->get_content();
  if (!content) {
    kLog.debug("restore_clipboard: get_content failed: {}", content.error().text());
    return std::nullopt;
  }
  if (!content->content_type.is_text()) {
    kLog.debug("restore_clipboard: not text, skipping");
    return std::nullopt;
  }
  auto text = utils::utf8_lossy(content->data);
  // Whitespace is trimmed before tilde expansion, so a path copied with a trailing newline still
  // matches.
  auto path = paths::expand_tilde(trim(text));
  if (!inside_sync_dir(path, paths::sync_save_dir())) {
    kLog.debug("restore_clipboard: {} not in sync dir", debug_text::quote_path(path));
    return std::nullopt;
  }
  struct stat st{};
  // stat follows links, so a link inside the folder whose target is gone is reported as not found.
  if (::stat(path.c_str(), &st) != 0) {
    kLog.warn("restore_clipboard: file not found: {}", debug_text::quote_path(path));
    return std::nullopt;
  }
  kLog.info("restore_clipboard: restoring from {}", debug_text::quote_path(path));
  auto ext = path.extension().string();
  if (!ext.empty()) ext = ext.substr(1);
  // The extension is lowercased by ASCII rules, so "X.PNG" and "x.Jpeg" take the image branch. A
  // name without an extension takes the text branch.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  if (ext == "png" || ext == "jpg" || ext == "jpeg") {
    // Only a regular file, and no more than the daemon's item limit: a FIFO or device planted
    // under an image name must not block or exhaust the restore.
    auto bytes = clipboard_size_policy::admit_and_read_capped(path, FILE_READ_LIMIT_BYTES.load());
    if (!bytes) {
      kLog.warn("restore_clipboard: read failed: {}", bytes.error().display());
      return std::nullopt;
    }
    auto item = ClipContent::image(std::move(*bytes), ext == "png" ? "image/png" : "image/jpeg");
    // The hash covers exactly the bytes handed to set_content.
    auto hash = content::hash_bytes(item.data);
    if (auto w = board->set_content(item); !w) {
      kLog.warn("restore_clipboard: set_content failed: {}", w.error().text());
      return std::nullopt;
    }
    // Without detach, the backend's destructor may end the process serving the clipboard when
    // board goes out of scope at return.
    board->detach();
    kLog.info("restore_clipboard: image restored from {}", debug_text::quote_path(path));
    return hash;
  }
  // The text written is the trimmed, expanded path, not the original clipboard text.
  auto item = ClipContent::text(utils::utf8_lossy(path.native()));
  auto hash = content::hash_bytes(item.data);
  if (auto w = board->set_content(item); !w) {
    kLog.warn("restore_clipboard: set_content failed: {}", w.error().text());
    return std::nullopt;
  }
  board->detach();
  kLog.info("restore_clipboard: set path as text (non-macOS)");
  kLog.info("restore_clipboard: file reference set for {}", debug_text::quote_path(path));
  return hash;
}

}  // namespace quillmet::clipboard::restore
