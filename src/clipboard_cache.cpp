/*
 * Keeps three process-wide slots: the last clipboard item with its path and time, the last
 * non-text item, and the suppress pair. Entries are not dropped on age; get_path checks freshness
 * when reading.
 */
#include "clipboard_cache.hpp"

#include <chrono>

namespace quillmet::clipboard_cache {

bool CacheEntry::is_fresh() const {
  // Truncates to whole seconds, so an entry 300.9 seconds old still counts as fresh.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(runtime_defaults::safe_elapsed(stored_at));
  return static_cast<std::uint64_t>(age.count()) <= kFreshSecs;
}

Global<std::optional<CacheEntry>>& cache() {
  static Global<std::optional<CacheEntry>> g;
  return g;
}

Global<std::optional<CacheEntry>>& media_cache() {
  static Global<std::optional<CacheEntry>> g;
  return g;
}

Global<std::optional<std::pair<std::uint64_t, runtime_defaults::Instant>>>& suppress_slot() {
  static Global<std::optional<std::pair<std::uint64_t, runtime_defaults::Instant>>> g;
  return g;
}

void store_with_path(const ClipContent& item, std::optional<std::filesystem::path> path) {
  CacheEntry entry{item, std::move(path), runtime_defaults::monotonic_now()};
  // Copies before the move below; a later text store replaces cache() but leaves the last media
  // item here.
  if (!item.content_type.is_text()) media_cache().set(entry);
  cache().set(std::move(entry));
}

std::optional<std::filesystem::path> get_path() {
  return cache().read([](const std::optional<CacheEntry>& e) -> std::optional<std::filesystem::path> {
    if (!e || !e->is_fresh()) return std::nullopt;
    return e->path;
  });
}

void clear() { cache().set(std::nullopt); }

void reset_for_test() {
  cache().reset_for_test();
  media_cache().reset_for_test();
  suppress_slot().reset_for_test();
}

}  // namespace quillmet::clipboard_cache
