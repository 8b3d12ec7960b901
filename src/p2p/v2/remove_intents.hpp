#pragma once
// Pending group-wide removals: who was removed, which peers must be told, who acknowledged and
// whether the hub confirmed. Kept until complete or seven days old, bounded to 64, and
// mirrored to "remove_intents.json" so that delivery resumes after a restart. No lock of its
// own: the set lives inside the daemon.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "p2p/v2/tombstones.hpp"

namespace quillmet::p2p::v2 {

inline constexpr std::uint64_t kRemoveIntentTtlMs = 604'800'000;  // 7 days
inline constexpr std::size_t kMaxRemoveIntents = 64;

struct RemoveIntent {
  std::optional<std::string> device_id;
  std::optional<std::uint64_t> node_id;
  std::optional<std::string> iroh_hex;
  std::string removed_by;
  std::uint64_t removed_at_ms = 0;
  std::vector<std::string> victim_addrs;
  std::vector<std::string> targets;
  std::vector<std::string> delivered;
  bool needs_hub = false;
  bool hub_confirmed = false;
  std::uint64_t seen_at_ms = 0;       // ages and eviction count from here
  std::uint64_t last_attempt_ms = 0;  // 0: never attempted

  TombstoneId id() const { return TombstoneId{node_id, device_id, iroh_hex}; }
  std::vector<std::string> undelivered() const;
  bool is_complete() const;
  bool matches(const TombstoneId& id) const;
  bool operator==(const RemoveIntent&) const = default;
};

class RemoveIntentSet {
 public:
  using Map = std::map<std::string, RemoveIntent>;

  // In memory only: persist writes nothing.
  RemoveIntentSet() = default;
  RemoveIntentSet(std::optional<std::filesystem::path> path, Map intents)
      : path_(std::move(path)), intents_(std::move(intents)) {}

  // Evicts the intents registered longest ago until at most 64 remain.
  void enforce_bound();
  std::expected<void, RemovalFileError> persist() const;
  // Confirms every unconfirmed intent matching `id`; persists once when any changed.
  void mark_hub_confirmed(const TombstoneId& id);
  // Confirms the intents awaiting the hub whose peer the hub's snapshot no longer lists;
  // returns how many were confirmed.
  std::size_t mark_hub_confirmed_absent_from_snapshot(const std::set<std::uint64_t>& node_ids,
                                                      const std::set<std::string>& device_ids);

  Map& intents() { return intents_; }
  const Map& intents() const { return intents_; }
  std::size_t len() const { return intents_.size(); }
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
  Map intents_;
};

namespace remove_intents {

inline constexpr std::string_view kFileName = "remove_intents.json";

// "node:<hex>", else "iroh:<hex>", else "dev:<id>"; none when the identity has none of them.
std::optional<std::string> key_of(const TombstoneId& id);

// The file text: intents oldest first by "seen_at_ms", pretty-printed, no final line break.
std::string to_json(const RemoveIntentSet::Map& intents);
Result<std::vector<RemoveIntent>, std::errc> parse_json(std::string_view text);

// Start-up reading: a missing, unreadable or invalid file gives an empty set. Drops intents
// more than seven days old by "seen_at_ms" at `now_ms`, complete ones and keyless ones; a later
// intent replaces an earlier one with the same key; then the bound. Nothing is written back.
RemoveIntentSet load_at_startup(const std::filesystem::path& file, std::uint64_t now_ms);

}  // namespace remove_intents
}  // namespace quillmet::p2p::v2
