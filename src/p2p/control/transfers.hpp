#pragma once
// Transfer records: one per larger item moving between this device and a peer, kept in one
// process-wide list (newest first) for progress bars. Finished records survive restarts in
// "transfers.toml". The merged history puts them together with the activity log's sync and
// file events, newest first.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "p2p/v2/daemon/peer_snapshot.hpp"
#include "settings/list_store.hpp"

namespace quillmet::p2p::control {

struct TransferInfo {
  std::uint64_t id = 0;
  std::string direction;  // "sending" or "receiving"
  std::string peer_name;
  std::string peer_addr;
  std::string content_type;  // "text", an image MIME type, or "file/<name>"
  std::uint64_t total_bytes = 0;
  std::uint64_t transferred_bytes = 0;
  std::string status;  // "in_progress", "complete" or "failed"
  std::uint64_t started_at = 0;  // Unix seconds
  std::optional<std::uint64_t> completed_at;
  std::optional<std::string> file_path;
  std::optional<std::string> error_message;
  std::uint32_t chunks_sent = 0;
  std::uint32_t chunks_total = 0;
  std::uint64_t speed_bytes_per_sec = 0;
  // The last speed sample; in memory only.
  std::uint64_t last_sample_ms = 0;
  std::uint64_t last_sample_bytes = 0;

  bool operator==(const TransferInfo&) const = default;
};

struct HistoryEntry {
  std::uint64_t id = 0;
  std::string entry_type;  // "text", "image" or "file"
  std::string name;
  std::uint64_t size_bytes = 0;
  std::string peer_name;
  std::string direction;  // "sending"/"receiving" for transfers, "sent"/"received" for events
  std::string status;
  std::uint64_t timestamp = 0;  // Unix seconds
  std::optional<std::string> file_path;
  std::string content_type;
  std::optional<std::uint64_t> transferred_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint32_t> chunks_sent;
  std::optional<std::uint32_t> chunks_total;
  std::optional<std::uint64_t> speed_bytes_per_sec;
  std::optional<std::string> error_message;
  std::optional<std::uint64_t> completed_at;

  bool operator==(const HistoryEntry&) const = default;
};

namespace transfers {

inline constexpr std::size_t kMaxTransfers = 50;
inline constexpr std::uint64_t kFinishedMaxAgeSecs = 3600;
inline constexpr std::uint64_t kChunkBytes = 65536;
inline constexpr std::uint64_t kSpeedSampleMinMs = 100;

struct TransferCodec {
  using Record = TransferInfo;
  static constexpr std::string_view kFileName = "transfers.toml";
  static constexpr std::string_view kListKey = "transfers";
  static constexpr std::string_view kNoun = "transfers";
  static constexpr bool kLogLoadCount = true;
  static constexpr std::optional<mode_t> kMode = std::nullopt;
  static std::expected<TransferInfo, std::string> parse(const toml::node& element);
  static void write(const TransferInfo& t, quillmet::settings::toml_list::TableWriter& out);
};

// Total bytes in 64 KiB units, rounded up (saturating).
std::uint32_t chunks_for(std::uint64_t bytes);

void begin_transfer(TransferInfo info);
void update_transfer_progress(std::uint64_t id, std::uint64_t bytes_done);
void complete_transfer(std::uint64_t id);
void fail_transfer(std::uint64_t id, std::string_view error);
void discard_transfer(std::uint64_t id);
std::vector<TransferInfo> get_transfers();

void evict_old_transfers(std::vector<TransferInfo>& list);
std::vector<TransferInfo> finished_transfers_snapshot(const std::vector<TransferInfo>& list);
void persist_finished_transfers_to_disk(const std::vector<TransferInfo>& records);
void init_transfers_from_disk();

std::string resolve_peer_name_for_transfer(const std::vector<v2::daemon::FullPeerInfo>& peers,
                                           std::string_view peer_addr);

std::string_view content_type_to_entry_type(std::string_view content_type);
std::optional<std::size_t> group_index(std::string_view text);
bool matches_history_filter(std::optional<std::string_view> filter, std::string_view entry_type);
std::vector<HistoryEntry> get_history(std::optional<std::string_view> filter, std::size_t limit);

// The user interfaces' form: declaration order, absent optional fields left out.
nlohmann::ordered_json to_json(const HistoryEntry& entry);

// Tests only: empties the in-memory list.
void reset_for_test();

}  // namespace transfers
}  // namespace quillmet::p2p::control

namespace quillmet::settings {
using TransferStore = ListStore<p2p::control::transfers::TransferCodec>;
}
