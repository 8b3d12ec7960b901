#pragma once
// Removed peers, remembered for 30 days so that peer exchange, gossip and the hub cannot bring
// them back and their content is dropped. The store lives inside the daemon (no lock of its
// own) and is mirrored to "tombstones.json"; the removal gate publishes the endpoint hexes of
// live tombstones to the inbound handlers on other threads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.hpp"

namespace quillmet::p2p::v2 {

// I/O failure of a removal-record file; the kind is the errno value ("invalid argument" when
// the path has no parent folder).
using RemovalFileError = Error<std::errc>;

inline constexpr std::uint64_t kTombstoneTtlMs = 2'592'000'000;  // 30 days
inline constexpr std::size_t kMaxTombstones = 64;

// The identities under which a removed peer may reappear; any one shared part is a match.
struct TombstoneId {
  std::optional<std::uint64_t> node_id;
  std::optional<std::string> device_id;  // never an empty text
  std::optional<std::string> iroh_hex;

  static TombstoneId from_addr_and_ids(std::string_view addr, std::optional<std::string> device_id,
                                       std::optional<std::uint64_t> node_id);
  bool is_empty() const { return !node_id && !device_id && !iroh_hex; }
  bool operator==(const TombstoneId&) const = default;
};

struct Tombstone {
  std::optional<std::string> device_id;
  std::optional<std::uint64_t> node_id;
  std::optional<std::string> iroh_hex;
  std::uint64_t removed_at_ms = 0;
  std::uint64_t seen_at_ms = 0;  // the lifetime counts from here
  bool confirmed = false;        // confirmed by the hub's list of removed devices

  bool matches(const TombstoneId& id) const;
  // Within the 30-day lifetime at `now_ms` (a stamp in the future counts as age 0).
  bool is_live_at(std::uint64_t now_ms) const;
  bool operator==(const Tombstone&) const = default;
};

class TombstoneStore {
 public:
  // In memory only: persist writes nothing.
  TombstoneStore() = default;
  TombstoneStore(std::optional<std::filesystem::path> path, std::vector<Tombstone> entries)
      : path_(std::move(path)), entries_(std::move(entries)) {}

  // A live tombstone matches `id` (false for an empty id). Reads the wall clock.
  bool contains(const TombstoneId& id) const;
  // Prunes, merges into the first matching tombstone or appends, evicts down to 64 by oldest
  // "seen_at_ms", then persists. The change in memory stays when writing fails.
  std::expected<void, RemovalFileError> record_at(const TombstoneId& id, std::uint64_t removed_at_ms,
                                                  bool confirmed, std::uint64_t now_ms);
  std::expected<void, RemovalFileError> persist() const;
  // The re-add path: drops every tombstone matching `id`; returns how many went (not persisted).
  std::size_t remove_matching(const TombstoneId& id);
  // Endpoint hexes of the tombstones live at `now_ms`, for the removal gate.
  std::set<std::string> live_iroh_hexes(std::uint64_t now_ms) const;

  const std::vector<Tombstone>& entries() const { return entries_; }
  std::size_t len() const { return entries_.size(); }
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
  std::vector<Tombstone> entries_;
};

namespace tombstones {

inline constexpr std::string_view kFileName = "tombstones.json";
// Where an unreadable "tombstones.json" is kept at start-up, beside the original.
inline constexpr std::string_view kDamagedSuffix = ".damaged";

// The endpoint hex of an "iroh://" address (canonical: lower case, query cut); none otherwise.
std::optional<std::string> iroh_hex_of(std::string_view addr);

// The file text: pretty-printed, keys in fixed order, no final line break.
std::string to_json(const std::vector<Tombstone>& entries);
// Strict reading of the file text; the message says what is wrong.
Result<std::vector<Tombstone>, std::errc> parse_json(std::string_view text);

// Start-up reading of `file`: a missing file gives an empty store; a file that cannot be read
// or parsed is moved aside to "<file>.damaged" and logged, and the store starts empty (so the
// next write does not destroy the only copy). Tombstones older than 30 days at `now_ms` are
// dropped; nothing is written back. The store keeps `file` as its path.
TombstoneStore load_at_startup(const std::filesystem::path& file, std::uint64_t now_ms);

// The process-wide removal gate read by the inbound handlers.
bool is_sender_tombstoned(std::string_view sender);
void refresh_removal_gate(bool enforce, std::set<std::string> iroh_hexes);
void reset_removal_gate_for_test();

}  // namespace tombstones
}  // namespace quillmet::p2p::v2
