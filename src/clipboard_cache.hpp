#pragma once
// What last passed through the clipboard, for the paste-path hotkey, the HTTP API and the
// echo guard. Nothing here is persisted.

#include <filesystem>
#include <optional>
#include <utility>

#include "common/global.hpp"
#include "content.hpp"
#include "runtime_defaults.hpp"

namespace quillmet::clipboard_cache {

struct CacheEntry {
  ClipContent content;
  std::optional<std::filesystem::path> path;
  runtime_defaults::Instant stored_at;
  // Fresh while its age in whole seconds is at most 300.
  bool is_fresh() const;
};

inline constexpr std::uint64_t kFreshSecs = 300;
inline constexpr std::uint64_t kSuppressSecs = 3;

void store_with_path(const ClipContent& item, std::optional<std::filesystem::path> path);
std::optional<std::filesystem::path> get_path();
void clear();

Global<std::optional<CacheEntry>>& cache();
Global<std::optional<CacheEntry>>& media_cache();
// (content hash, when set) of the item the paste automation is about to write.
Global<std::optional<std::pair<std::uint64_t, runtime_defaults::Instant>>>& suppress_slot();

void reset_for_test();

}  // namespace quillmet::clipboard_cache
