#pragma once
// The daemon's shared, in-memory view of how each peer is doing: which peers count as
// connected, which addresses failed recently, push quarantine and backpressure, health-probe
// freshness, indirect activity, path kinds and inbound stalls. Nothing is persisted.
//
// A ConnectionMonitor is a handle: copies (and clone()) share the same nine cells. Every map
// has its own lock; only upsert_activity (peers, then failed) and clear_all (peers, then
// last_reachable) ever hold two, always in that order.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/v2/connection_diagnostics.hpp"
#include "runtime_defaults.hpp"

namespace quillmet::p2p::v2 {

namespace connection_monitor {

// Trimmed, cut before the first "?", A-Z lower-cased.
std::string canonical_endpoint_key(std::string_view addr);
// As canonical_endpoint_key, but a bare endpoint hex gains the "iroh://" prefix.
std::string canonical_peer_key(std::string_view addr);

}  // namespace connection_monitor

using runtime_defaults::Instant;

struct MonitoredPeer {
  std::string name;
  std::optional<std::uint32_t> last_rtt_ms;
  std::optional<std::uint64_t> last_sync_ts;  // wall-clock Unix seconds
  Instant last_activity{};
};

struct PushLiveness {
  std::uint32_t consecutive_failures = 0;
  bool quarantined = false;
  std::uint32_t consecutive_refusals = 0;
  std::optional<Instant> last_refusal_at;
  std::uint32_t actual_attempts_since_quarantine = 0;
};

struct PushLivenessEntry {
  PushLiveness state;
  std::optional<Instant> last_failure_at;
};

struct InboundLiveness {
  std::uint32_t consecutive_stalls = 0;
  Instant last_update{};
  std::uint64_t seq = 0;
};

namespace connection_monitor {

// Quarantine and refusal windows share this age: at most this old is still fresh.
inline constexpr std::chrono::seconds kFreshWindow{300};
inline constexpr std::chrono::seconds kIndirectMaxAge{3600};
inline constexpr std::chrono::seconds kInboundStallMaxAge{3600};
inline constexpr std::chrono::seconds kFailedMaxAge{300};
inline constexpr std::uint32_t kQuarantineAfterFailures = 3;
inline constexpr std::uint32_t kBackpressureAfterRefusals = 3;
inline constexpr std::size_t kInboundStallCap = 256;
// Connected peers idle this long are expired by the daemon's tick.
inline constexpr std::chrono::seconds kStalePeerMaxIdle{580};

bool failure_is_fresh(const PushLivenessEntry& entry, Instant now);

}  // namespace connection_monitor

class ConnectionMonitor {
 public:
  ConnectionMonitor();
  // Same cells as this one.
  ConnectionMonitor clone() const { return *this; }

  static std::string indirect_key(std::string_view addr);

  // ---- Queries (one read lock each; the key is the canonical peer key of the address) ----
  std::size_t connected_count() const;
  bool is_connected(std::string_view addr) const;
  std::optional<std::string> peer_name(std::string_view addr) const;
  std::optional<std::uint32_t> last_rtt(std::string_view addr) const;
  std::vector<std::pair<std::string, std::string>> connected_peers() const;
  // Exact keys or an endpoint-hex match; the given texts are not canonicalised.
  bool any_connected(const std::vector<std::string>& addrs) const;
  bool is_quarantined(std::string_view addr) const;
  std::uint32_t push_failures(std::string_view addr) const;
  std::uint32_t actual_attempts_since_quarantine(std::string_view addr) const;
  bool has_fresh_failure(std::string_view addr) const;
  bool is_degraded_fresh(std::string_view addr) const;
  bool is_backpressured(std::string_view addr) const;
  bool heard_from_since_last_push_failure(std::string_view addr) const;
  std::optional<std::uint64_t> last_reachable_secs(std::string_view addr) const;
  std::optional<std::uint64_t> last_indirect_secs(std::string_view addr) const;
  std::uint32_t inbound_stalls(std::string_view addr) const;
  std::optional<PathKind> path_kind(std::string_view addr) const;
  // The raw failure marks (address text as attempted → instant), for status views and tests.
  std::map<std::string, Instant> failed_addrs() const;
  std::optional<Instant> last_clear_all() const;

  // ---- Updates ----
  // `key` is used as given (callers pass a canonical key).
  void upsert_activity(const std::string& key, const std::string& name, std::optional<std::uint32_t> rtt_ms,
                       std::optional<std::uint64_t> sync_ts);
  void on_sync(std::string_view addr, const std::string& name, std::optional<std::uint32_t> rtt_ms);
  void on_outbound_push_ok(std::string_view addr);
  void on_outbound_application_response(std::string_view addr, bool accepted);
  void clear_failed_for_peer(std::string_view addr);
  void evict_peer(std::string_view addr);
  void prune_indirect();
  void prune_inbound_stalls();
  std::vector<std::string> clear_all(std::string_view reason);

  // ---- Single-map writers used by the daemon, the workers and the inbound handler ----
  // A push attempt under this address while the peer is quarantined.
  void record_attempt_while_quarantined(std::string_view addr);
  // No answer from the receiver; `attempted` are the address texts the push tried.
  void on_outbound_transport_failure(std::string_view addr, const std::vector<std::string>& attempted);
  // A successful health probe: reachable always, connected only when not quarantined.
  void on_health_ok(std::string_view addr, const std::string& name, std::optional<std::uint32_t> rtt_ms,
                    std::optional<PathKind> kind);
  // Content that originated at `origin_addr` arrived forwarded by another peer.
  void mark_indirect(std::string_view origin_addr);
  void record_inbound_stall(std::string_view addr);
  void clear_inbound_stall(std::string_view addr);
  // Drops the quarantine of every quarantined key that `is_configured` no longer knows.
  void drop_unconfigured_quarantines(const std::function<bool(const std::string& key)>& is_configured);
  // Removes connected peers idle for `max_idle` or longer; returns their keys.
  std::vector<std::string> expire_stale_peers(std::chrono::seconds max_idle = connection_monitor::kStalePeerMaxIdle);

 private:
  template <class T>
  struct Cell {
    mutable std::shared_mutex mu;
    T value;
  };
  std::shared_ptr<Cell<std::map<std::string, MonitoredPeer>>> peers_;
  std::shared_ptr<Cell<std::map<std::string, Instant>>> failed_;
  std::shared_ptr<Cell<std::map<std::string, Instant>>> indirect_;
  std::shared_ptr<Cell<std::map<std::string, PushLivenessEntry>>> push_state_;
  std::shared_ptr<Cell<std::map<std::string, InboundLiveness>>> inbound_stall_state_;
  std::shared_ptr<std::atomic<std::uint64_t>> inbound_stall_seq_;
  std::shared_ptr<Cell<std::map<std::string, Instant>>> last_reachable_;
  std::shared_ptr<Cell<std::map<std::string, PathKind>>> path_kind_;
  std::shared_ptr<Cell<std::optional<Instant>>> last_clear_all_;

  std::optional<PushLivenessEntry> push_entry(const std::string& key) const;
};

}  // namespace quillmet::p2p::v2
