/*
 * Declares the peer row and status records, their builder, the JSON writers and readers, and two
 * device-type helpers. FullPeerInfo::builder sets name and address, the setters and row() fill
 * other fields, and build() copies the row out. Both records compare field by field with the
 * defaulted ==, so a value read back from its own JSON can be checked against the original.
 */
#pragma once
// The two records through which the user interfaces see the daemon: one FullPeerInfo row
// per peer, and the DaemonStatusFull snapshot. Their JSON key order is fixed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmet::p2p::v2::daemon {

// The numbers are fixed, but JSON carries the to_string text instead.
enum class PeerStatus { Online = 0, Offline = 1, Connecting = 2 };
enum class DataPlaneState { Ok = 0, Degraded = 1, Backpressured = 2, Asleep = 3 };

std::string_view to_string(PeerStatus s);      // "Online", …
// Peer status texts are capitalised and data-plane texts are lower-case; the readers require the
// same spelling.
std::string_view to_string(DataPlaneState s);  // "ok", …

// Declared ahead so the builder can name it; the builder holds the row through a pointer because
// the type is still incomplete there.
struct FullPeerInfo;

class FullPeerInfoBuilder {
 public:
  FullPeerInfoBuilder(std::string name, std::string address);
  FullPeerInfoBuilder& addresses(std::vector<std::string> a);
  FullPeerInfoBuilder& transport_type(std::optional<std::string> t);
  FullPeerInfo build() const;
  FullPeerInfo& row() { return *row_; }

 private:
  // Shared among copies of the builder, and never null after construction.
  std::shared_ptr<FullPeerInfo> row_;
};

struct FullPeerInfo {
  std::string name;
  std::string address;
  bool connected = false;
  PeerStatus status = PeerStatus::Offline;
  std::optional<std::string> node_id;
  std::vector<std::string> addresses;
  std::optional<std::uint32_t> latency_ms;
  std::optional<std::uint64_t> last_sync;
  std::optional<std::string> transport_type;
  std::optional<std::string> reject_reason;
  std::optional<std::string> device_type;
  std::optional<std::string> device_id;
  std::optional<std::uint64_t> transfer_bytes_done;
  std::optional<std::uint64_t> transfer_bytes_total;
  std::optional<std::uint64_t> transfer_speed_bps;
  std::optional<std::string> connection_type;
  std::optional<std::uint64_t> path_rtt_ms;
  std::optional<std::uint64_t> last_reachable_secs;
  std::optional<std::uint64_t> last_indirect_secs;
  std::optional<DataPlaneState> data_plane_state;
  // These three counters are always written, 0 included, unlike the status record's counters.
  std::uint32_t consecutive_push_failures = 0;
  std::uint32_t push_attempts_since_quarantine = 0;
  std::uint32_t consecutive_inbound_stalls = 0;

  static FullPeerInfoBuilder builder(std::string name, std::string address) {
    return FullPeerInfoBuilder(std::move(name), std::move(address));
  }
  bool operator==(const FullPeerInfo&) const = default;
};

struct DaemonStatusFull {
  bool running = false;
  bool sync_enabled = false;
  // Text fields here read back as empty when the key is missing or null.
  std::string node_id;
  std::string listen_addr;
  std::uint64_t connected_peers = 0;
  std::uint64_t total_peers = 0;
  std::string node_name;
  std::uint64_t uptime_secs = 0;
  // Counters of 0 are omitted from JSON and read back as 0.
  std::uint64_t share_uri_expires_secs = 0;
  bool iroh_enabled = false;
  std::optional<std::string> iroh_addr;
  std::uint64_t messages_sent = 0;
  std::uint64_t messages_received = 0;
  bool hub_connected = false;
  std::optional<std::string> hub_url;
  std::string sync_state;
  std::string app_version;
  std::uint64_t tick_age_ms = 0;
  std::optional<std::string> peer_relay_url;
  std::optional<std::string> home_relay_state;
  std::optional<std::uint64_t> relay_connecting_secs;
  std::optional<std::string> home_relay_fallback;
  // An empty list is omitted from JSON.
  std::vector<std::string> dead_workers;
  std::optional<std::uint64_t> dead_workers_detected_secs;
  std::optional<std::string> hub_disconnect_reason;
  std::uint64_t pending_remove_intents = 0;
  std::optional<std::uint64_t> remove_intent_oldest_secs;
  std::uint64_t local_tombstones = 0;
  std::optional<std::uint64_t> tombstone_oldest_secs;
  std::uint64_t stale_tombstoned_peers = 0;
  bool operator==(const DaemonStatusFull&) const = default;
};

nlohmann::ordered_json to_json(const FullPeerInfo& p);
nlohmann::ordered_json to_json(const DaemonStatusFull& s);
// Readers ignore unknown keys and take defaults for missing ones; a key of the wrong type is
// an error naming it.
std::expected<FullPeerInfo, std::string> full_peer_info_from_json(const nlohmann::json& j);
std::expected<DaemonStatusFull, std::string> daemon_status_from_json(const nlohmann::json& j);

namespace peer_ops {
// "server", "phone", "tablet" or "desktop", from words in the device name.
std::string infer_device_type(std::string_view name);
bool is_known_device_type(std::string_view t);
}  // namespace peer_ops

}  // namespace quillmet::p2p::v2::daemon
