/*
 * Keeps the data plane's view of each peer: connected peers with name, round-trip time and last
 * activity, addresses that failed a push attempt, push liveness with failure streaks, quarantine
 * and refusals, inbound stalls, last reachability, indirect sightings and path kind. Each map sits
 * in its own shared Cell; queries take shared locks and updates take exclusive ones, and where two
 * locks are held together peers_ is taken first. The on_* handlers write the maps, the queries
 * read them, and the prune, expire, evict and clear calls remove entries. Most maps are keyed by
 * canonical_peer_key, indirect_ by indirect_key, and failed_ by raw attempted addresses.
 */
#include "p2p/v2/connection_monitor.hpp"

#include <limits>
#include <mutex>
#include <set>

#include "common/debug_text.hpp"
#include "common/text.hpp"
#include "logging/log.hpp"
#include "p2p/v2/iroh_addr.hpp"

namespace quillmet::p2p::v2 {

namespace connection_monitor {

// Trims, drops everything from the first '?' and lowercases, so " Host:1?a=b " becomes "host:1".
std::string canonical_endpoint_key(std::string_view addr) {
  auto t = text::trim(addr);
  t = t.substr(0, t.find('?'));
  return text::ascii_lower(t);
}

// Keys that already carry the scheme after lowercasing stay as they are, text that bare_hex
// accepts gets the scheme prepended, and anything else is returned as the endpoint key.
std::string canonical_peer_key(std::string_view addr) {
  auto key = canonical_endpoint_key(addr);
  if (key.starts_with(iroh_addr::kScheme)) return key;
  if (auto hex = iroh_addr::bare_hex(key)) return std::string(iroh_addr::kScheme) + std::string(*hex);
  return key;
}

bool failure_is_fresh(const PushLivenessEntry& entry, Instant now) {
  // With no failure time recorded, a quarantine alone counts as fresh.
  if (!entry.last_failure_at) return entry.state.quarantined;
  // A failure time later than now is treated as age zero rather than underflowing.
  auto age = now > *entry.last_failure_at ? now - *entry.last_failure_at : runtime_defaults::Duration::zero();
  return age <= kFreshWindow;
}

}  // namespace connection_monitor

namespace {

constexpr logging::Target kLog{"quillmet::p2p::v2::connection_monitor"};

using connection_monitor::canonical_peer_key;

// Saturates at the maximum so long streaks never wrap back to zero.
std::uint32_t sat_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

// Whole seconds elapsed, truncated, so an age of 59.9 s reads as 59.
std::uint64_t whole_secs_since(Instant t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(runtime_defaults::safe_elapsed(t)).count());
}

// The first 30 characters, never splitting a UTF-8 sequence.
std::string_view cut30(std::string_view s) {
  // Counts only lead bytes; on reaching the 31st character it returns the bytes before it, and
  // strings of 30 characters or fewer come back whole.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == 30) return s.substr(0, i);
    ++chars;
  }
  return s;
}

std::string show_rtt(const std::optional<std::uint32_t>& rtt) {
  return debug_text::option(rtt, [](std::uint32_t v) { return std::to_string(v); });
}

// Uses the iterator that erase returns, which keeps the walk valid while entries are removed from
// a std::map.
template <class Map, class Pred>
void erase_where(Map& m, Pred pred) {
  for (auto it = m.begin(); it != m.end();) {
    if (pred(it->first, it->second)) {
      it = m.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// Each map gets its own Cell and lock, so updates to different maps do not block one another.
ConnectionMonitor::ConnectionMonitor()
    : peers_(std::make_shared<Cell<std::map<std::string, MonitoredPeer>>>()),
      failed_(std::make_shared<Cell<std::map<std::string, Instant>>>()),
      indirect_(std::make_shared<Cell<std::map<std::string, Instant>>>()),
      push_state_(std::make_shared<Cell<std::map<std::string, PushLivenessEntry>>>()),
      inbound_stall_state_(std::make_shared<Cell<std::map<std::string, InboundLiveness>>>()),
      inbound_stall_seq_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      last_reachable_(std::make_shared<Cell<std::map<std::string, Instant>>>()),
      path_kind_(std::make_shared<Cell<std::map<std::string, PathKind>>>()),
      last_clear_all_(std::make_shared<Cell<std::optional<Instant>>>()) {}

// Unlike canonical_peer_key this neither trims nor lowercases; addresses with the scheme lose
// their query part and all others are kept verbatim, so lookups must use the same spelling as the
// writes.
std::string ConnectionMonitor::indirect_key(std::string_view addr) {
  if (!addr.starts_with(iroh_addr::kScheme)) return std::string(addr);
  auto rest = addr.substr(iroh_addr::kScheme.size());
  return std::string(iroh_addr::kScheme) + std::string(rest.substr(0, rest.find('?')));
}

// ---- Queries ----

std::size_t ConnectionMonitor::connected_count() const {
  std::shared_lock lock(peers_->mu);
  return peers_->value.size();
}

bool ConnectionMonitor::is_connected(std::string_view addr) const {
  auto key = canonical_peer_key(addr);
  std::shared_lock lock(peers_->mu);
  return peers_->value.contains(key);
}

std::optional<std::string> ConnectionMonitor::peer_name(std::string_view addr) const {
  auto key = canonical_peer_key(addr);
  std::shared_lock lock(peers_->mu);
  auto it = peers_->value.find(key);
  if (it == peers_->value.end()) return std::nullopt;
  return it->second.name;
}

std::optional<std::uint32_t> ConnectionMonitor::last_rtt(std::string_view addr) const {
  auto key = canonical_peer_key(addr);
  std::shared_lock lock(peers_->mu);
  auto it = peers_->value.find(key);
  if (it == peers_->value.end()) return std::nullopt;
  return it->second.last_rtt_ms;
}

std::vector<std::pair<std::string, std::string>> ConnectionMonitor::connected_peers() const {
  std::shared_lock lock(peers_->mu);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(peers_->value.size());
  for (const auto& [key, peer] : peers_->value) out.emplace_back(key, peer.name);
  return out;
}

// Compares the given addresses as written, without canonicalising: first an exact key match, then
// hex_prefix_matches against every connected key, so the cost grows with addresses times peers.
bool ConnectionMonitor::any_connected(const std::vector<std::string>& addrs) const {
  std::shared_lock lock(peers_->mu);
  const auto& peers = peers_->value;
  for (const auto& addr : addrs) {
    if (peers.contains(addr)) return true;
    for (const auto& [key, _] : peers) {
      if (iroh_addr::hex_prefix_matches(key, addr)) return true;
    }
  }
  return false;
}

// Returns a copy so callers inspect the entry after the lock is released.
std::optional<PushLivenessEntry> ConnectionMonitor::push_entry(const std::string& key) const {
  std::shared_lock lock(push_state_->mu);
  auto it = push_state_->value.find(key);
  if (it == push_state_->value.end()) return std::nullopt;
  return it->second;
}

bool ConnectionMonitor::is_quarantined(std::string_view addr) const {
  auto e = push_entry(canonical_peer_key(addr));
  return e && e->state.quarantined;
}

std::uint32_t ConnectionMonitor::push_failures(std::string_view addr) const {
  auto e = push_entry(canonical_peer_key(addr));
  return e ? e->state.consecutive_failures : 0;
}

std::uint32_t ConnectionMonitor::actual_attempts_since_quarantine(std::string_view addr) const {
  auto e = push_entry(canonical_peer_key(addr));
  return e ? e->state.actual_attempts_since_quarantine : 0;
}

bool ConnectionMonitor::has_fresh_failure(std::string_view addr) const {
  auto e = push_entry(canonical_peer_key(addr));
  return e && connection_monitor::failure_is_fresh(*e, runtime_defaults::monotonic_now());
}

bool ConnectionMonitor::is_degraded_fresh(std::string_view addr) const {
  auto e = push_entry(canonical_peer_key(addr));
  return e && e->state.quarantined && connection_monitor::failure_is_fresh(*e, runtime_defaults::monotonic_now());
}

bool ConnectionMonitor::is_backpressured(std::string_view addr) const {
  auto e = push_entry(canonical_peer_key(addr));
  // Backpressure needs both a streak of at least kBackpressureAfterRefusals refusals and a last
  // refusal no older than kFreshWindow.
  if (!e || e->state.consecutive_refusals < connection_monitor::kBackpressureAfterRefusals ||
      !e->state.last_refusal_at) {
    return false;
  }
  return runtime_defaults::safe_elapsed(*e->state.last_refusal_at) <= connection_monitor::kFreshWindow;
}

bool ConnectionMonitor::heard_from_since_last_push_failure(std::string_view addr) const {
  auto key = canonical_peer_key(addr);
  auto e = push_entry(key);
  // No entry or no recorded failure counts as heard from.
  if (!e || !e->last_failure_at) return true;
  const Instant failed_at = *e->last_failure_at;
  std::optional<Instant> reachable;
  {
    std::shared_lock lock(last_reachable_->mu);
    if (auto it = last_reachable_->value.find(key); it != last_reachable_->value.end()) reachable = it->second;
  }
  std::optional<Instant> activity;
  {
    std::shared_lock lock(peers_->mu);
    if (auto it = peers_->value.find(key); it != peers_->value.end()) activity = it->second.last_activity;
  }
  // Either signal must be strictly later than the failure; the two maps are read under separate
  // locks, so they are not one consistent view.
  return (reachable && *reachable > failed_at) || (activity && *activity > failed_at);
}

std::optional<std::uint64_t> ConnectionMonitor::last_reachable_secs(std::string_view addr) const {
  auto key = canonical_peer_key(addr);
  std::shared_lock lock(last_reachable_->mu);
  auto it = last_reachable_->value.find(key);
  if (it == last_reachable_->value.end()) return std::nullopt;
  return whole_secs_since(it->second);
}

std::optional<std::uint64_t> ConnectionMonitor::last_indirect_secs(std::string_view addr) const {
  // Uses indirect_key, matching how mark_indirect stores its entries.
  auto key = indirect_key(addr);
  std::shared_lock lock(indirect_->mu);
  auto it = indirect_->value.find(key);
  if (it == indirect_->value.end()) return std::nullopt;
  return whole_secs_since(it->second);
}

std::uint32_t ConnectionMonitor::inbound_stalls(std::string_view addr) const {
  auto key = canonical_peer_key(addr);
  std::shared_lock lock(inbound_stall_state_->mu);
  auto it = inbound_stall_state_->value.find(key);
  return it == inbound_stall_state_->value.end() ? 0 : it->second.consecutive_stalls;
}

std::optional<PathKind> ConnectionMonitor::path_kind(std::string_view addr) const {
  auto key = canonical_peer_key(addr);
  std::shared_lock lock(path_kind_->mu);
  auto it = path_kind_->value.find(key);
  if (it == path_kind_->value.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, Instant> ConnectionMonitor::failed_addrs() const {
  std::shared_lock lock(failed_->mu);
  // Returns a copy of the whole map taken under the shared lock.
  return failed_->value;
}

std::optional<Instant> ConnectionMonitor::last_clear_all() const {
  std::shared_lock lock(last_clear_all_->mu);
  return last_clear_all_->value;
}

// ---- Updates ----

void ConnectionMonitor::upsert_activity(const std::string& key, const std::string& name,
                                        std::optional<std::uint32_t> rtt_ms, std::optional<std::uint64_t> sync_ts) {
  const auto now = runtime_defaults::monotonic_now();
  std::unique_lock peers_lock(peers_->mu);
  auto& peers = peers_->value;
  // An existing peer keeps its stored name; round-trip time and sync time are only overwritten
  // when given.
  if (auto it = peers.find(key); it != peers.end()) {
    it->second.last_activity = now;
    if (rtt_ms) it->second.last_rtt_ms = rtt_ms;
    if (sync_ts) it->second.last_sync_ts = sync_ts;
  } else {
    peers.emplace(key, MonitoredPeer{name, rtt_ms, sync_ts, now});
  }
  // The peers lock is still held here; only the exact key is removed from failed_, whereas
  // clear_failed_for_peer compares canonical forms.
  std::unique_lock failed_lock(failed_->mu);
  failed_->value.erase(key);
}

void ConnectionMonitor::on_sync(std::string_view addr, const std::string& name, std::optional<std::uint32_t> rtt_ms) {
  auto key = canonical_peer_key(addr);
  kLog.debug("conn_monitor.on_sync: {} ({}), rtt={}", name, cut30(key), show_rtt(rtt_ms));
  // A quarantined peer's sync is neither counted as activity nor clears its failed addresses.
  if (is_quarantined(key)) {
    kLog.debug("conn_monitor.on_sync: ignoring quarantined peer {} ({})", name, cut30(key));
    return;
  }
  // The sync time is wall-clock Unix seconds, unlike the monotonic activity time.
  upsert_activity(key, name, rtt_ms, runtime_defaults::now_unix_secs());
}

void ConnectionMonitor::on_outbound_push_ok(std::string_view addr) {
  clear_failed_for_peer(addr);
  auto key = canonical_peer_key(addr);
  std::unique_lock lock(push_state_->mu);
  // A successful push resets every field: failures, quarantine, attempt count and refusals.
  push_state_->value[key] = PushLivenessEntry{};
}

void ConnectionMonitor::on_outbound_application_response(std::string_view addr, bool accepted) {
  clear_failed_for_peer(addr);
  auto key = canonical_peer_key(addr);
  const auto now = runtime_defaults::monotonic_now();
  std::unique_lock lock(push_state_->mu);
  // Any application answer shows the transport works, so failure and quarantine state clear even
  // on refusal; refusals form their own streak.
  auto& e = push_state_->value[key];
  e.state.consecutive_failures = 0;
  e.state.quarantined = false;
  e.state.actual_attempts_since_quarantine = 0;
  e.last_failure_at.reset();
  if (accepted) {
    e.state.consecutive_refusals = 0;
    e.state.last_refusal_at.reset();
  } else {
    // A refusal saturates the refusal streak rather than wrapping and restarts the freshness clock
    // that is_backpressured reads.
    e.state.consecutive_refusals = sat_inc(e.state.consecutive_refusals);
    e.state.last_refusal_at = now;
  }
}

void ConnectionMonitor::clear_failed_for_peer(std::string_view addr) {
  auto key = canonical_peer_key(addr);
  std::unique_lock lock(failed_->mu);
  // failed_ keys are raw attempted addresses, so each is canonicalised before comparing; this
  // scans the whole map.
  erase_where(failed_->value, [&](const std::string& k, const Instant&) { return canonical_peer_key(k) == key; });
}

void ConnectionMonitor::evict_peer(std::string_view addr) {
  const auto key = canonical_peer_key(addr);
  const auto ikey = indirect_key(addr);
  // Matches against the raw address, while last_reachable_, indirect_ and inbound stalls also
  // match their own key forms; push liveness, including quarantine, and path kind are left as they
  // are.
  auto matches = [&](const std::string& k) { return iroh_addr::hex_prefix_matches(k, addr); };
  {
    std::unique_lock lock(peers_->mu);
    erase_where(peers_->value, [&](const std::string& k, const auto&) { return matches(k); });
  }
  {
    std::unique_lock lock(failed_->mu);
    erase_where(failed_->value, [&](const std::string& k, const auto&) { return matches(k); });
  }
  {
    std::unique_lock lock(last_reachable_->mu);
    erase_where(last_reachable_->value, [&](const std::string& k, const auto&) { return k == key || matches(k); });
  }
  {
    std::unique_lock lock(indirect_->mu);
    erase_where(indirect_->value, [&](const std::string& k, const auto&) { return k == ikey || matches(k); });
  }
  {
    std::unique_lock lock(inbound_stall_state_->mu);
    erase_where(inbound_stall_state_->value, [&](const std::string& k, const auto&) { return k == key || matches(k); });
  }
  prune_inbound_stalls();
}

void ConnectionMonitor::prune_inbound_stalls() {
  // Ages are compared in whole seconds, so an entry goes once its truncated age reaches the limit.
  const auto max_age = static_cast<std::uint64_t>(connection_monitor::kInboundStallMaxAge.count());
  std::unique_lock lock(inbound_stall_state_->mu);
  erase_where(inbound_stall_state_->value,
           [&](const std::string&, const InboundLiveness& v) { return whole_secs_since(v.last_update) >= max_age; });
}

void ConnectionMonitor::prune_indirect() {
  {
    const auto max_age = static_cast<std::uint64_t>(connection_monitor::kIndirectMaxAge.count());
    std::unique_lock lock(indirect_->mu);
    erase_where(indirect_->value, [&](const std::string&, const Instant& t) { return whole_secs_since(t) >= max_age; });
  }
  // The same sweep also ages out inbound stalls and failed addresses.
  prune_inbound_stalls();
  {
    const auto max_age = static_cast<std::uint64_t>(connection_monitor::kFailedMaxAge.count());
    std::unique_lock lock(failed_->mu);
    erase_where(failed_->value, [&](const std::string&, const Instant& t) { return whole_secs_since(t) >= max_age; });
  }
}

std::vector<std::string> ConnectionMonitor::clear_all(std::string_view reason) {
  {
    std::unique_lock lock(last_clear_all_->mu);
    // Stamped before anything is cleared, even when no peer is connected.
    last_clear_all_->value = runtime_defaults::monotonic_now();
  }
  std::unique_lock peers_lock(peers_->mu);
  std::vector<std::string> cleared;
  cleared.reserve(peers_->value.size());
  for (const auto& [key, _] : peers_->value) cleared.push_back(key);
  peers_->value.clear();
  std::set<std::string> keys;
  // The peers lock is still held while last_reachable_ is locked, following the peers-first order;
  // failed addresses, push state and path kinds stay.
  for (const auto& k : cleared) keys.insert(canonical_peer_key(k));
  {
    std::unique_lock reach_lock(last_reachable_->mu);
    erase_where(last_reachable_->value, [&](const std::string& k, const auto&) { return keys.contains(k); });
  }
  if (!cleared.empty()) {
    kLog.info("ConnectionMonitor: cleared {} connected peer(s) — reason: {}", cleared.size(), reason);
  }
  return cleared;
}

// ---- Single-map writers ----

void ConnectionMonitor::record_attempt_while_quarantined(std::string_view addr) {
  auto key = canonical_peer_key(addr);
  std::unique_lock lock(push_state_->mu);
  auto it = push_state_->value.find(key);
  // Counts only for an existing quarantined entry; no entry is created here.
  if (it == push_state_->value.end() || !it->second.state.quarantined) return;
  auto& n = it->second.state.actual_attempts_since_quarantine;
  n = sat_inc(n);
}

void ConnectionMonitor::on_outbound_transport_failure(std::string_view addr, const std::vector<std::string>& attempted) {
  auto key = canonical_peer_key(addr);
  const auto now = runtime_defaults::monotonic_now();
  {
    std::unique_lock lock(push_state_->mu);
    auto& e = push_state_->value[key];
    // A transport failure ends any refusal streak, since refusals need an answer from the peer.
    e.state.consecutive_refusals = 0;
    e.state.last_refusal_at.reset();
    e.state.consecutive_failures = sat_inc(e.state.consecutive_failures);
    e.last_failure_at = now;
    if (e.state.consecutive_failures >= connection_monitor::kQuarantineAfterFailures) {
      // The attempt counter resets only on entering quarantine, so later failures while already
      // quarantined do not reset it.
      if (!e.state.quarantined) e.state.actual_attempts_since_quarantine = 0;
      e.state.quarantined = true;
    }
  }
  std::unique_lock lock(failed_->mu);
  // Each attempted address is stamped as written, all with the same time.
  for (const auto& a : attempted) failed_->value[a] = now;
}

void ConnectionMonitor::on_health_ok(std::string_view addr, const std::string& name,
                                     std::optional<std::uint32_t> rtt_ms, std::optional<PathKind> kind) {
  auto key = canonical_peer_key(addr);
  {
    std::unique_lock lock(last_reachable_->mu);
    // Reachability is recorded even for a quarantined peer, which
    // heard_from_since_last_push_failure can then see.
    last_reachable_->value[key] = runtime_defaults::monotonic_now();
  }
  if (!is_quarantined(key)) {
    // No sync time is passed, so a health check leaves last_sync_ts untouched.
    upsert_activity(key, name, rtt_ms, std::nullopt);
  } else {
    kLog.debug("conn_monitor.on_health_ok: recorded reachability but not connectivity for quarantined peer {} ({})",
               name, cut30(key));
  }
  // The path kind is stored whenever given, quarantined or not.
  if (kind) {
    std::unique_lock lock(path_kind_->mu);
    path_kind_->value[key] = *kind;
  }
}

void ConnectionMonitor::mark_indirect(std::string_view origin_addr) {
  auto key = indirect_key(origin_addr);
  std::unique_lock lock(indirect_->mu);
  indirect_->value[key] = runtime_defaults::monotonic_now();
}

void ConnectionMonitor::record_inbound_stall(std::string_view addr) {
  auto key = canonical_peer_key(addr);
  std::unique_lock lock(inbound_stall_state_->mu);
  auto& map = inbound_stall_state_->value;
  auto& e = map[key];
  e.consecutive_stalls = sat_inc(e.consecutive_stalls);
  e.last_update = runtime_defaults::monotonic_now();
  // Refreshed on every stall from the shared counter, starting at 1, so eviction drops the entry
  // that stalled least recently.
  e.seq = inbound_stall_seq_->fetch_add(1, std::memory_order_relaxed) + 1;
  // At most one entry is inserted per call, so this loop removes at most one entry after a linear
  // scan.
  while (map.size() > connection_monitor::kInboundStallCap) {
    auto oldest = map.begin();
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it->second.seq < oldest->second.seq) oldest = it;
    }
    kLog.debug("conn_monitor: inbound-stall map at cap {} — dropped oldest entry {}", connection_monitor::kInboundStallCap,
               oldest->first);
    map.erase(oldest);
  }
}

void ConnectionMonitor::clear_inbound_stall(std::string_view addr) {
  auto key = canonical_peer_key(addr);
  std::unique_lock lock(inbound_stall_state_->mu);
  // Removing the entry resets the streak, so inbound_stalls reads 0 again.
  inbound_stall_state_->value.erase(key);
}

// is_configured runs while push_state_ is locked exclusively, so it must not call methods that
// read or write push state on this monitor.
void ConnectionMonitor::drop_unconfigured_quarantines(const std::function<bool(const std::string& key)>& is_configured) {
  std::unique_lock lock(push_state_->mu);
  erase_where(push_state_->value, [&](const std::string& k, const PushLivenessEntry& e) {
    // Entries that are not quarantined stay, configured or not.
    if (!e.state.quarantined || is_configured(k)) return false;
    kLog.info("data-plane: dropping quarantine for {} — the peer is no longer configured", k);
    return true;
  });
}

std::vector<std::string> ConnectionMonitor::expire_stale_peers(std::chrono::seconds max_idle) {
  std::vector<std::string> expired;
  {
    std::unique_lock lock(peers_->mu);
    erase_where(peers_->value, [&](const std::string& k, const MonitoredPeer& p) {
      // Idle time at or above max_idle expires the peer.
      if (runtime_defaults::safe_elapsed(p.last_activity) < max_idle) return false;
      expired.push_back(k);
      return true;
    });
  }
  // Nothing is logged when no peer expired.
  if (expired.empty()) return expired;
  std::set<std::string> keys;
  // Reachability for the expired peers goes too, matched by canonical key; failed addresses and
  // push state stay.
  for (const auto& k : expired) keys.insert(canonical_peer_key(k));
  {
    std::unique_lock lock(last_reachable_->mu);
    erase_where(last_reachable_->value, [&](const std::string& k, const auto&) { return keys.contains(k); });
  }
  std::string list;
  for (const auto& k : expired) {
    if (!list.empty()) list += ", ";
    list += k;
  }
  kLog.info("ConnectionMonitor: expired {} stale data-plane peer(s) (max_idle {}s): {}", expired.size(),
            max_idle.count(), list);
  return expired;
}

}  // namespace quillmet::p2p::v2
