/*
 * Serialises the peer row and the daemon status to JSON and reads them back, and also holds the
 * enum text forms and the device-type guess. Peer rows write every key, with null for absent
 * values, while the status leaves out empty texts, zero counters and absent optionals. The readers
 * default any missing or null key, so both shapes read back to an equal record. Readers check key
 * types first through Reader, which stops at the first mismatch, and only then resolve enum texts
 * through the same to_string the writers use.
 */
#include "p2p/v2/daemon/peer_snapshot.hpp"

#include <array>

#include "common/text.hpp"

namespace quillmet::p2p::v2::daemon {

using nlohmann::json;
using nlohmann::ordered_json;

std::string_view to_string(PeerStatus s) {
  switch (s) {
    case PeerStatus::Online: return "Online";
    case PeerStatus::Offline: return "Offline";
    case PeerStatus::Connecting: return "Connecting";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; it prints
  // as Offline.
  return "Offline";
}

std::string_view to_string(DataPlaneState s) {
  switch (s) {
    case DataPlaneState::Ok: return "ok";
    case DataPlaneState::Degraded: return "degraded";
    case DataPlaneState::Backpressured: return "backpressured";
    case DataPlaneState::Asleep: return "asleep";
  }
  // Values outside the enumerators print as "ok".
  return "ok";
}

// The row lives behind a shared pointer, so copies of a builder edit the same row. build() returns
// an independent copy, and row() exposes the row for fields without a setter.
FullPeerInfoBuilder::FullPeerInfoBuilder(std::string name, std::string address)
    : row_(std::make_shared<FullPeerInfo>()) {
  row_->name = std::move(name);
  row_->address = std::move(address);
}

FullPeerInfoBuilder& FullPeerInfoBuilder::addresses(std::vector<std::string> a) {
  row_->addresses = std::move(a);
  return *this;
}

FullPeerInfoBuilder& FullPeerInfoBuilder::transport_type(std::optional<std::string> t) {
  row_->transport_type = std::move(t);
  return *this;
}

FullPeerInfo FullPeerInfoBuilder::build() const { return *row_; }

namespace {

// Absent optionals become explicit JSON null, so every peer-row key is present.
template <class T>
ordered_json opt(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Reads key `k` into `out` when present and not null; type mismatches are errors.
struct Reader {
  const json& j;
  // Empty while all reads succeed; the first error is kept, and every later get returns at once.
  std::string error;

  template <class T>
  void get(const char* k, T& out) {
    if (!error.empty()) return;
    auto it = j.find(k);
    // Null counts as missing, so the target keeps its default.
    if (it == j.end() || it->is_null()) return;
    try {
      out = it->template get<T>();
    } catch (const json::exception&) {
      // The field keeps its earlier value; the caller discards the whole record once error is set.
      error = std::string("invalid type for key ") + k;
    }
  }
  template <class T>
  void get(const char* k, std::optional<T>& out) {
    if (!error.empty()) return;
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return;
    // Reads through a plain T, so a present value fills the optional only when it converted; a
    // failed read leaves it empty.
    T v{};
    get(k, v);
    if (error.empty()) out = std::move(v);
  }
};

// Matches by the exact text to_string produces, so reading accepts only what writing emits, case
// included: "online" is not a PeerStatus.
template <class E, std::size_t N>
bool enum_from(const std::string& s, const std::array<E, N>& all, E& out) {
  for (auto e : all)
    if (to_string(e) == s) {
      out = e;
      return true;
    }
  return false;
}

}  // namespace

ordered_json to_json(const FullPeerInfo& p) {
  ordered_json j;
  j["name"] = p.name;
  j["address"] = p.address;
  // connected and status are written independently; neither is derived from the other here.
  j["connected"] = p.connected;
  j["status"] = to_string(p.status);
  j["node_id"] = opt(p.node_id);
  j["addresses"] = p.addresses;
  j["latency_ms"] = opt(p.latency_ms);
  j["last_sync"] = opt(p.last_sync);
  j["transport_type"] = opt(p.transport_type);
  j["reject_reason"] = opt(p.reject_reason);
  j["device_type"] = opt(p.device_type);
  j["device_id"] = opt(p.device_id);
  j["transfer_bytes_done"] = opt(p.transfer_bytes_done);
  j["transfer_bytes_total"] = opt(p.transfer_bytes_total);
  j["transfer_speed_bps"] = opt(p.transfer_speed_bps);
  j["connection_type"] = opt(p.connection_type);
  j["path_rtt_ms"] = opt(p.path_rtt_ms);
  j["last_reachable_secs"] = opt(p.last_reachable_secs);
  j["last_indirect_secs"] = opt(p.last_indirect_secs);
  // Written as the lower-case name, or null when unset.
  j["data_plane_state"] =
      p.data_plane_state ? ordered_json(std::string(to_string(*p.data_plane_state))) : ordered_json(nullptr);
  j["consecutive_push_failures"] = p.consecutive_push_failures;
  j["push_attempts_since_quarantine"] = p.push_attempts_since_quarantine;
  j["consecutive_inbound_stalls"] = p.consecutive_inbound_stalls;
  return j;
}

ordered_json to_json(const DaemonStatusFull& s) {
  ordered_json j;
  // Empty texts, zero counters and absent optionals are left out, and the reader restores each as
  // its default. For example, uptime_secs 0 round-trips without appearing in the JSON.
  auto put_text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto put_num = [&](const char* k, std::uint64_t v) {
    if (v != 0) j[k] = v;
  };
  auto put_opt = [&](const char* k, const auto& v) {
    if (v) j[k] = *v;
  };
  // These keys are written even when false or empty.
  j["running"] = s.running;
  j["sync_enabled"] = s.sync_enabled;
  j["node_id"] = s.node_id;
  j["listen_addr"] = s.listen_addr;
  j["connected_peers"] = s.connected_peers;
  j["total_peers"] = s.total_peers;
  put_text("node_name", s.node_name);
  put_num("uptime_secs", s.uptime_secs);
  put_num("share_uri_expires_secs", s.share_uri_expires_secs);
  j["iroh_enabled"] = s.iroh_enabled;
  put_opt("iroh_addr", s.iroh_addr);
  put_num("messages_sent", s.messages_sent);
  put_num("messages_received", s.messages_received);
  j["hub_connected"] = s.hub_connected;
  put_opt("hub_url", s.hub_url);
  j["sync_state"] = s.sync_state;
  j["app_version"] = s.app_version;
  put_num("tick_age_ms", s.tick_age_ms);
  put_opt("peer_relay_url", s.peer_relay_url);
  put_opt("home_relay_state", s.home_relay_state);
  put_opt("relay_connecting_secs", s.relay_connecting_secs);
  put_opt("home_relay_fallback", s.home_relay_fallback);
  // The same rule holds for the list: an empty one is omitted.
  if (!s.dead_workers.empty()) j["dead_workers"] = s.dead_workers;
  put_opt("dead_workers_detected_secs", s.dead_workers_detected_secs);
  put_opt("hub_disconnect_reason", s.hub_disconnect_reason);
  put_num("pending_remove_intents", s.pending_remove_intents);
  put_opt("remove_intent_oldest_secs", s.remove_intent_oldest_secs);
  put_num("local_tombstones", s.local_tombstones);
  put_opt("tombstone_oldest_secs", s.tombstone_oldest_secs);
  put_num("stale_tombstoned_peers", s.stale_tombstoned_peers);
  return j;
}

std::expected<FullPeerInfo, std::string> full_peer_info_from_json(const json& j) {
  if (!j.is_object()) return std::unexpected("peer row is not an object");
  FullPeerInfo p;
  Reader r{j, {}};
  r.get("name", p.name);
  r.get("address", p.address);
  r.get("connected", p.connected);
  std::optional<std::string> status;
  // Status is read as text and resolved after all fields, so a type error elsewhere is reported
  // before an unknown status.
  r.get("status", status);
  r.get("node_id", p.node_id);
  r.get("addresses", p.addresses);
  r.get("latency_ms", p.latency_ms);
  r.get("last_sync", p.last_sync);
  r.get("transport_type", p.transport_type);
  r.get("reject_reason", p.reject_reason);
  r.get("device_type", p.device_type);
  r.get("device_id", p.device_id);
  r.get("transfer_bytes_done", p.transfer_bytes_done);
  r.get("transfer_bytes_total", p.transfer_bytes_total);
  r.get("transfer_speed_bps", p.transfer_speed_bps);
  r.get("connection_type", p.connection_type);
  r.get("path_rtt_ms", p.path_rtt_ms);
  r.get("last_reachable_secs", p.last_reachable_secs);
  r.get("last_indirect_secs", p.last_indirect_secs);
  std::optional<std::string> plane;
  r.get("data_plane_state", plane);
  r.get("consecutive_push_failures", p.consecutive_push_failures);
  r.get("push_attempts_since_quarantine", p.push_attempts_since_quarantine);
  r.get("consecutive_inbound_stalls", p.consecutive_inbound_stalls);
  // Only the first type error is returned, for example "invalid type for key latency_ms".
  if (!r.error.empty()) return std::unexpected(r.error);
  // A missing or null status leaves the default Offline.
  if (status && !enum_from(*status, std::array{PeerStatus::Online, PeerStatus::Offline, PeerStatus::Connecting},
                           p.status))
    return std::unexpected("unknown peer status: " + *status);
  if (plane) {
    DataPlaneState d{};
    if (!enum_from(*plane, std::array{DataPlaneState::Ok, DataPlaneState::Degraded, DataPlaneState::Backpressured,
                                      DataPlaneState::Asleep},
                   d))
      return std::unexpected("unknown data plane state: " + *plane);
    p.data_plane_state = d;
  }
  return p;
}

// Plain-string fields here take any text: sync_state and home_relay_state are not checked against
// a set of values.
std::expected<DaemonStatusFull, std::string> daemon_status_from_json(const json& j) {
  if (!j.is_object()) return std::unexpected("status is not an object");
  DaemonStatusFull s;
  Reader r{j, {}};
  r.get("running", s.running);
  r.get("sync_enabled", s.sync_enabled);
  r.get("node_id", s.node_id);
  r.get("listen_addr", s.listen_addr);
  r.get("connected_peers", s.connected_peers);
  r.get("total_peers", s.total_peers);
  r.get("node_name", s.node_name);
  r.get("uptime_secs", s.uptime_secs);
  r.get("share_uri_expires_secs", s.share_uri_expires_secs);
  r.get("iroh_enabled", s.iroh_enabled);
  r.get("iroh_addr", s.iroh_addr);
  r.get("messages_sent", s.messages_sent);
  r.get("messages_received", s.messages_received);
  r.get("hub_connected", s.hub_connected);
  r.get("hub_url", s.hub_url);
  r.get("sync_state", s.sync_state);
  r.get("app_version", s.app_version);
  r.get("tick_age_ms", s.tick_age_ms);
  r.get("peer_relay_url", s.peer_relay_url);
  r.get("home_relay_state", s.home_relay_state);
  r.get("relay_connecting_secs", s.relay_connecting_secs);
  r.get("home_relay_fallback", s.home_relay_fallback);
  r.get("dead_workers", s.dead_workers);
  r.get("dead_workers_detected_secs", s.dead_workers_detected_secs);
  r.get("hub_disconnect_reason", s.hub_disconnect_reason);
  r.get("pending_remove_intents", s.pending_remove_intents);
  r.get("remove_intent_oldest_secs", s.remove_intent_oldest_secs);
  r.get("local_tombstones", s.local_tombstones);
  r.get("tombstone_oldest_secs", s.tombstone_oldest_secs);
  r.get("stale_tombstoned_peers", s.stale_tombstoned_peers);
  if (!r.error.empty()) return std::unexpected(r.error);
  return s;
}

namespace peer_ops {

// Checks the word groups in a fixed order (server, then phone, then tablet), and the first group
// with any substring hit wins. For example, "samsung-tablet" is "phone", because "samsung" is a
// phone word checked before "tablet". A name matching nothing is "desktop".
std::string infer_device_type(std::string_view name) {
  // The key words are ASCII, so ASCII lower-casing matches them exactly as a full Unicode
  // lower-casing would.
  auto lower = text::ascii_lower(name);
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (lower.find(w) != std::string::npos) return true;
    return false;
  };
  // Matches are substrings, not whole words, so "my-ec2-box" counts as a server.
  if (any({"server", "vps", "aws", "gce", "azure", "headless", "compute.internal", "ec2", "internal.cloudapp"}))
    return "server";
  if (any({"pixel", "iphone", "galaxy", "samsung", "xiaomi", "redmi", "oneplus", "huawei", "android", "phone"}))
    return "phone";
  if (any({"ipad", "tablet"})) return "tablet";
  return "desktop";
}

// Accepts exactly the four values infer_device_type can return, in lower case only.
bool is_known_device_type(std::string_view t) {
  return t == "phone" || t == "tablet" || t == "desktop" || t == "server";
}

}  // namespace peer_ops
}  // namespace quillmet::p2p::v2::daemon
