#pragma once
// Every synced item, sent or received, is also saved in the sync folder under its sync name,
// verified, and pointed at by a "latest.<ext>" link; the retention sweep keeps a folder
// within a file count, an age and a total size.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clipboard/clipboard_error.hpp"
#include "content.hpp"

namespace quillmet::sync {

class FileSyncManager {
 public:
  FileSyncManager(std::filesystem::path folder, bool enabled, bool keep_clipboard)
      : folder_(std::move(folder)), enabled_(enabled), keep_clipboard_(keep_clipboard) {}

  const std::filesystem::path& folder() const { return folder_; }

  std::expected<std::filesystem::path, ClipboardError> sync_content(const ClipContent& item) const;

  static std::expected<std::filesystem::path, ClipboardError> save_file(const std::filesystem::path& folder,
                                                                        const ClipContent& item);
  static std::expected<void, ClipboardError> verify_file(const std::filesystem::path& path, std::uint64_t expected);
  static std::expected<void, ClipboardError> update_symlink(const std::filesystem::path& folder,
                                                            const std::filesystem::path& target);
  static std::expected<void, ClipboardError> ensure_dir_before_write(const std::filesystem::path& folder);
  static std::filesystem::path received_path(const std::filesystem::path& folder, const ClipContent& item,
                                             std::string_view sender_name);

  // Tests only: replaces the free-space reading of a folder (nullopt: unknown).
  using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
  static void set_free_space_probe_for_test(FreeSpaceProbe probe);

 private:
  std::filesystem::path folder_;
  bool enabled_;
  bool keep_clipboard_;
};

struct RetentionFloor {
  // Files whose effective time is at or after this are protected; nullopt protects none.
  std::optional<std::uint64_t> not_before;
  static RetentionFloor none() { return {}; }
  static RetentionFloor since(std::uint64_t secs) { return {secs}; }
  std::string debug() const;  // "None" or "NotBefore(123)"
};

namespace file_manager {

void cleanup_dir_with_retention(const std::filesystem::path& folder, std::uint64_t max_files,
                                std::uint64_t max_age_days, std::uint64_t max_size_mb, RetentionFloor floor,
                                std::string_view label);

void reset_growth_throttle_for_test();

}  // namespace file_manager
}  // namespace quillmet::sync
