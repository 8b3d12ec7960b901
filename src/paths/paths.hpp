#pragma once
// Where the program keeps its per-user data, and how items saved into the sync folder are
// named. Pure functions of their arguments, the home directory, QUILLMET_SOCKET and the clock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "content.hpp"

namespace quillmet::paths {

struct DateTime {
  std::uint64_t year, month, day, hour, minute, second;  // UTC
  bool operator==(const DateTime&) const = default;
};

// HOME, else the account database; nothing when neither gives one.
std::optional<std::filesystem::path> home_dir();

std::filesystem::path quillmet_dir();      // ~/.quillmet (./.quillmet without a home)
std::filesystem::path sync_save_dir();     // ~/.quillmet/sync
std::filesystem::path dns_cache_file();    // ~/.quillmet/dns_cache.json
std::filesystem::path control_socket_path();  // QUILLMET_SOCKET, else /tmp/quillmet.sock

// "~/x" → home/x; anything else unchanged.
std::filesystem::path expand_tilde(std::string_view text);
// A path under the home directory as "~/rest"; anything else as it is.
std::string relative_path(const std::filesystem::path& path);

// The current wall-clock time in UTC.
DateTime unix_to_datetime();
DateTime datetime_of_unix_secs(std::uint64_t secs);

std::string sync_filename_for(const ClipContent& content);
bool has_file_sync_shape(std::string_view name);
std::string sanitize_filename(std::string_view name);
bool is_quillmet_sync_name(std::string_view name);

// Whether `path` lies inside `folder` after both are made absolute and normalised ("." and
// ".." resolved lexically), compared component by component: /a/sync2 is not inside /a/sync.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace quillmet::paths
