/*
 * Saves clipboard items into a sync folder and keeps such folders trimmed. sync_content runs its
 * steps in order and stops at the first error: free-space check, atomic write under the item's
 * sync name, read-back size check, repointing the latest.<ext> link, and canonicalising the saved
 * path. The retention sweep ranks regular files by an effective time and marks the oldest by age,
 * then by count, then by total size. It deletes the marked files in that order and, under a
 * throttle, warns when files protected by the floor alone exceed the size budget. A process-wide
 * probe, set through the test hook, can replace the free-space reading.
 */
#include "sync/file_manager.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "clipboard_cache.hpp"
#include "common/global.hpp"
#include "common/fs.hpp"
#include "logging/log.hpp"
#include "p2p/v2/broadcast_worker/warn_throttle.hpp"
#include "paths/paths.hpp"
#include "runtime_defaults.hpp"
#include "validation/validation.hpp"

namespace quillmet::sync {
namespace {

constexpr logging::Target kLog{"quillmet::sync::file_manager"};
constexpr std::uint64_t kMiB = 1'048'576;

// The mutex guards the probe, because the test hook may replace it while a sync reads it.
std::mutex g_probe_mu;
FileSyncManager::FreeSpaceProbe g_probe;

std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) {
  {
    std::lock_guard lock(g_probe_mu);
    // When a probe is set, its answer, including nullopt, replaces the statvfs reading entirely.
    if (g_probe) return g_probe(folder);
  }
  const auto& native = folder.native();
  // A path with an embedded NUL or non-UTF-8 bytes gives unknown free space, and unknown space
  // never blocks a sync.
  if (native.find('\0') != std::string::npos || !is_valid_utf8(native)) return std::nullopt;
  struct statvfs st{};
  if (::statvfs(native.c_str(), &st) != 0) return std::nullopt;
  // Blocks available to an unprivileged process times the fragment size, giving bytes.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace

void FileSyncManager::set_free_space_probe_for_test(FreeSpaceProbe probe) {
  std::lock_guard lock(g_probe_mu);
  g_probe = std::move(probe);
}

std::expected<std::filesystem::path, ClipboardError> FileSyncManager::sync_content(const ClipContent& item) const {
  if (!enabled_) return std::unexpected(clipboard_error::save_failed("File sync disabled"));
  // One MiB of headroom is added, so a 3 MiB item needs 4 MiB free.
  std::uint64_t needed = item.data.size() + kMiB;
  // The sync is refused only when the free space is known and below that need.
  if (auto avail = free_space(folder_); avail && *avail < needed)
    return std::unexpected(clipboard_error::save_failed(
        fmt::format("Insufficient disk space: need {} bytes, have {} bytes", needed, *avail)));
  auto saved = save_file(folder_, item);
  if (!saved) return saved;
  // The file is read back and its length compared to the item's, which catches a short write.
  if (auto v = verify_file(*saved, item.data.size()); !v) return std::unexpected(v.error());
  if (auto l = update_symlink(folder_, *saved); !l) return std::unexpected(l.error());
  std::error_code ec;
  // canonical resolves through the filesystem, so it fails if the just-written file has vanished.
  auto canonical = std::filesystem::canonical(*saved, ec);
  if (ec) return std::unexpected(clipboard_error::save_failed(fmt::format("Failed to canonicalize: {}", ec.message())));
  if (keep_clipboard_) {
    auto display = paths::relative_path(canonical);
    clipboard_cache::store_with_path(item, std::filesystem::path(display));
    kLog.info("Clipboard keeps original content, path cached for Cmd+B: {}", display);
  } else {
    kLog.info("Headless: file saved to: {}", canonical.native());
  }
  kLog.info("Synced to file: {}", canonical.native());
  // The path returned is the one as saved, not the canonical form, which is used only for the log
  // and the clipboard cache.
  return saved;
}

std::expected<std::filesystem::path, ClipboardError> FileSyncManager::save_file(const std::filesystem::path& folder,
                                                                                const ClipContent& item) {
  auto path = folder / paths::sync_filename_for(item);
  // The folder is checked and re-created before each write, because create_parents is off for the
  // write below.
  if (auto d = ensure_dir_before_write(folder); !d) return std::unexpected(d.error());
  // No mode is given, so the file gets the default permissions rather than the owner-only mode
  // used for settings.
  if (auto w = fs::write_atomic(path, item.data, {.mode = std::nullopt, .create_parents = false}); !w)
    return std::unexpected(clipboard_error::save_failed(fmt::format("Write failed: {}", w.error().message())));
  kLog.debug("Saved {} bytes to {}", item.data.size(), path.native());
  return path;
}

std::expected<void, ClipboardError> FileSyncManager::verify_file(const std::filesystem::path& path,
                                                                 std::uint64_t expected) {
  // The whole file is read back, but only its byte count is compared, not its content.
  auto data = fs::read_bytes(path);
  if (!data)
    return std::unexpected(
        clipboard_error::save_failed(fmt::format("Verify failed - file not found: {}", data.error().message())));
  if (data->size() != expected)
    return std::unexpected(clipboard_error::save_failed(
        fmt::format("Size mismatch: expected {} bytes, got {}", expected, data->size())));
  kLog.debug("Verified file: {} bytes", data->size());
  return {};
}

std::expected<void, ClipboardError> FileSyncManager::update_symlink(const std::filesystem::path& folder,
                                                                    const std::filesystem::path& target) {
  // The link takes the target's last extension: "a.jpg" gives latest.jpg, while ".hidden", "a." or
  // a non-UTF-8 name fall back to latest.png.
  std::string ext = "png";
  auto name = target.filename().native();
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && dot + 1 < name.size() && is_valid_utf8(name)) ext = name.substr(dot + 1);
  auto link = folder / ("latest." + ext);
  std::error_code ec;
  // symlink_status is used, so a dangling old link is still found and removed rather than left in
  // place.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec)) ||
      std::filesystem::exists(std::filesystem::symlink_status(link, ec))) {
    // A failed removal is only logged; the create below then fails because the name is taken, and
    // that error is returned.
    if (!std::filesystem::remove(link, ec) || ec) kLog.debug("Failed to remove old symlink: {}", ec.message());
  }
  std::filesystem::create_symlink(target, link, ec);
  if (ec) return std::unexpected(clipboard_error::save_failed(fmt::format("Symlink failed: {}", ec.message())));
  kLog.debug("Updated symlink: {} -> {}", link.native(), target.native());
  return {};
}

std::expected<void, ClipboardError> FileSyncManager::ensure_dir_before_write(const std::filesystem::path& folder) {
  std::error_code ec;
  // An existence check that errors is treated as a missing folder, so creation is attempted.
  if (std::filesystem::exists(folder, ec)) return {};
  kLog.warn("Sync dir {} disappeared - re-creating it", folder.native());
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return std::unexpected(clipboard_error::save_failed(
        fmt::format("Sync dir {} is missing and could not be re-created: {}", folder.native(), ec.message())));
  return {};
}

std::filesystem::path FileSyncManager::received_path(const std::filesystem::path& folder, const ClipContent& item,
                                                     std::string_view sender_name) {
  // A sender-supplied name is used only when it follows the sync naming scheme, and even then only
  // after being reduced to a safe base name; otherwise the name is derived from the item.
  if (paths::is_quillmet_sync_name(sender_name)) return folder / validation::safe_received_basename(sender_name);
  return folder / paths::sync_filename_for(item);
}

std::string RetentionFloor::debug() const {
  return not_before ? fmt::format("NotBefore({})", *not_before) : std::string("None");
}

namespace file_manager {
namespace {

// One throttle, created on first use, is shared by every cleanup call in the process.
Global<p2p::v2::broadcast_worker::WarnThrottle>& growth_throttle() {
  static Global<p2p::v2::broadcast_worker::WarnThrottle> g;
  return g;
}

struct Candidate {
  std::filesystem::path path;
  std::uint64_t effective = 0;
  std::uint64_t size = 0;
  bool marked = false;
  std::size_t listed = 0;
};

// Without a floor this is just the modification time, with a negative time clamped to 0. With a
// floor it is the later of mtime and a trusted arrival time, which is the larger of ctime and
// btime (when statx reports one) if that is no more than 60 s ahead of now, and otherwise now. For
// example, with now=1000, mtime=500 and ctime=900 the result is 900.
std::uint64_t effective_time(const std::filesystem::path& p, const struct statx& st, bool with_floor,
                             std::uint64_t now) {
  std::uint64_t m = st.stx_mtime.tv_sec > 0 ? static_cast<std::uint64_t>(st.stx_mtime.tv_sec) : 0;
  if (!with_floor) return m;
  std::optional<std::uint64_t> c;
  if (st.stx_ctime.tv_sec >= 0) c = static_cast<std::uint64_t>(st.stx_ctime.tv_sec);
  if ((st.stx_mask & STATX_BTIME) && st.stx_btime.tv_sec >= 0) {
    auto b = static_cast<std::uint64_t>(st.stx_btime.tv_sec);
    c = c ? std::max(*c, b) : b;
  }
  bool plausible = c && *c <= now + 60;
  std::uint64_t trusted = plausible ? *c : now;
  // A modification time more than 60 s in the future is ignored in favour of the trusted time, so
  // a skewed clock cannot make a file look permanently new.
  if (m > now + 60) return trusted;
  return std::max(m, trusted);
}

}  // namespace

void reset_growth_throttle_for_test() { growth_throttle().reset_for_test(); }

void cleanup_dir_with_retention(const std::filesystem::path& folder, std::uint64_t max_files,
                                std::uint64_t max_age_days, std::uint64_t max_size_mb, RetentionFloor floor,
                                std::string_view label) {
  const std::uint64_t now = runtime_defaults::now_unix_secs();
  std::uint64_t protected_bytes = 0, protected_count = 0;
  std::error_code ec;
  if (std::filesystem::exists(folder, ec)) {
    std::vector<Candidate> cands;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const auto& p = it->path();
      struct statx st{};
      // AT_SYMLINK_NOFOLLOW makes the stat describe a link itself, so the latest links fail the
      // regular-file test; entries whose stat fails are skipped.
      if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) continue;
      if (!S_ISREG(st.stx_mode)) continue;  // the latest links and folders are never candidates
      Candidate c{p, effective_time(p, st, floor.not_before.has_value(), now), st.stx_size};
      // Protected files are never deleted and are left out of the candidate list, so they do not
      // count toward max_files or the size total used for marking.
      if (floor.not_before && c.effective >= *floor.not_before) {
        // The protected byte total saturates at UINT64_MAX instead of wrapping.
        protected_bytes = protected_bytes + c.size < protected_bytes ? UINT64_MAX : protected_bytes + c.size;
        ++protected_count;
        continue;
      }
      cands.push_back(std::move(c));
    }
    // Oldest first; equal times keep the listing order.
    for (std::size_t i = 0; i < cands.size(); ++i) cands[i].listed = i;
    std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
      return a.effective != b.effective ? a.effective < b.effective : a.listed < b.listed;
    });
    std::vector<std::size_t> order;  // marking order
    std::size_t marked = 0;
    auto mark = [&](std::size_t i) {
      cands[i].marked = true;
      order.push_back(i);
      ++marked;
    };
    if (max_age_days > 0) {
      // With now=1,000,000 and 7 days the span is 604,800 and the cutoff is 395,200; a cutoff of 0
      // marks nothing by age.
      std::uint64_t span = max_age_days * 86400;
      std::uint64_t cutoff = now > span ? now - span : 0;
      if (cutoff > 0)
        for (std::size_t i = 0; i < cands.size(); ++i)
          if (cands[i].effective < cutoff) mark(i);
    }
    // With 10 candidates, 2 already marked by age and max_files=5, the excess is 3, and the three
    // oldest unmarked files are marked.
    if (max_files > 0 && cands.size() > marked + max_files) {
      std::size_t excess = cands.size() - marked - max_files;
      for (std::size_t i = 0; i < cands.size() && excess > 0; ++i)
        if (!cands[i].marked) {
          mark(i);
          --excess;
        }
    }
    if (max_size_mb > 0) {
      std::uint64_t limit = max_size_mb * kMiB;
      std::uint64_t total = 0;
      // The size limit applies only to the unmarked candidates, and the oldest are marked until
      // the remaining total fits.
      for (const auto& c : cands)
        if (!c.marked) total += c.size;
      for (std::size_t i = 0; i < cands.size() && total > limit; ++i)
        if (!cands[i].marked) {
          mark(i);
          total = total > cands[i].size ? total - cands[i].size : 0;
        }
    }
    std::size_t removed = 0;
    // Files are deleted in marking order; a file that cannot be removed is skipped and simply not
    // counted.
    for (auto i : order) {
      std::error_code rm;
      if (std::filesystem::remove(cands[i].path, rm) && !rm) ++removed;
    }
    if (removed > 0)
      kLog.info("{} cleanup: removed {} files (limits: max_files={}, max_age={}d, max_size={}MB, floor={})", label,
                removed, max_files, max_age_days, max_size_mb, floor.debug());
  }
  if (max_size_mb > 0) {
    // The limit saturates here instead of overflowing, because it is compared against the
    // saturated protected total.
    std::uint64_t limit = max_size_mb > UINT64_MAX / kMiB ? UINT64_MAX : max_size_mb * kMiB;
    if (protected_bytes > limit) {
      // The warning is rate-limited, and its count reports how many over-budget sweeps occurred
      // since the last warning.
      auto verdict = growth_throttle().with([&](auto& t) { return t.on_failure(label, runtime_defaults::monotonic_now()); });
      if (verdict.warn)
        kLog.warn(
            "{} retention: cannot reclaim space - {} protected file(s) hold {} MB, over the {} MB budget. Nothing was "
            "deleted to make room: protected files arrived this session, or too recently to judge. Free space "
            "manually or raise the budget. (occurrences since last warn: {})",
            label, protected_count, protected_bytes / kMiB, limit / kMiB, verdict.count);
    }
  }
}

}  // namespace file_manager
}  // namespace quillmet::sync
