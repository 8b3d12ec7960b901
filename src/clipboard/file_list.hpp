#pragma once
// Copied files arrive on the clipboard as a list of file URIs. These turn that list into local
// paths and a list of exactly one file into a file item, under the daemon's size limit.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string_view>
#include <vector>

#include "content.hpp"

namespace quillmet::clipboard {

// The largest file content_from_files may read; the daemon sets it before every read.
inline std::atomic<std::uint64_t> FILE_READ_LIMIT_BYTES{std::numeric_limits<std::uint64_t>::max()};
// Digest of the last "too large" warning, so one oversized file is not warned about every poll.
inline std::atomic<std::uint64_t> LAST_TOO_LARGE_WARN{0};

struct FilesOutcome {
  enum class Kind {
    Fallback,  // no file item: read text instead
    Content,   // the one file's item
    Refused,   // several files or one too large: nothing to read, and no text either
  };
  Kind kind = Kind::Fallback;
  ClipContent content;  // Content only
};

// Existing local paths named by file:// lines, in order; comments, other schemes, "copy"/"cut"
// and missing files are skipped.
std::vector<std::filesystem::path> parse_file_uris(std::string_view text);

// `label` names the backend in log lines ("X11Clipboard", "WaylandClipboard").
FilesOutcome content_from_files(const std::vector<std::filesystem::path>& paths, std::string_view label);

}  // namespace quillmet::clipboard
