/*
 * Counts consecutive failures per relay under RelayConfig's canonical key, so different spellings
 * of one relay share one entry, and quarantines a relay once the count reaches the threshold.
 * Quarantine is read against the monotonic clock, so is_dead turns false at the deadline by
 * itself. The count stays high until expire_quarantine sweeps the entry or reset_failures clears
 * it.
 */
#include "p2p/v2/relay/health.hpp"

#include "common/debug_text.hpp"
#include "logging/log.hpp"
#include "p2p/v2/relay/config.hpp"

namespace quillmet::p2p::v2::relay {
namespace {

constexpr logging::Target kLog{"quillmet::p2p::v2::relay::health"};

bool quarantined_now(const RelayInfo& r, runtime_defaults::Instant now) {
  return r.quarantine_until && now < *r.quarantine_until;
}

}  // namespace

void RelayHealthMonitor::add_relay(std::string_view url, std::optional<std::string> source) {
  auto key = RelayConfig::canonical_key(url);
  if (auto it = relays_.find(key); it != relays_.end()) {
    it->second.source = std::move(source);
    return;
  }
  // A new relay beyond 64 entries is dropped with a warning; existing entries still update.
  if (relays_.size() >= kMaxRelays) {
    kLog.warn("Relay health map full ({} entries) — not tracking '{}'", relays_.size(), key);
    return;
  }
  RelayInfo info;
  info.url = key;
  info.source = std::move(source);
  relays_.emplace(std::move(key), std::move(info));
}

void RelayHealthMonitor::record_failure(std::string_view url) {
  add_relay(url, std::nullopt);
  auto it = relays_.find(RelayConfig::canonical_key(url));
  // Missing only when the map was full and the relay new, so the failure goes uncounted.
  if (it == relays_.end()) return;
  auto& r = it->second;
  if (r.consecutive_failures < UINT32_MAX) ++r.consecutive_failures;
  auto now = runtime_defaults::monotonic_now();
  // A failure during an active quarantine does not push its deadline further out.
  if (r.consecutive_failures >= kQuarantineAfter && !quarantined_now(r, now)) {
    r.quarantine_until = now + kQuarantine;
    kLog.warn("RelayHealth: {} quarantined for {} after {} consecutive failures", r.url,
              debug_text::duration(kQuarantine), r.consecutive_failures);
  }
}

std::uint32_t RelayHealthMonitor::failure_count(std::string_view url) const {
  auto* r = info(url);
  return r ? r->consecutive_failures : 0;
}

void RelayHealthMonitor::reset_failures(std::string_view url) {
  auto it = relays_.find(RelayConfig::canonical_key(url));
  if (it == relays_.end()) return;
  auto& r = it->second;
  if (r.consecutive_failures > 0) {
    kLog.info("RelayHealth: reset {} failures for {}", r.consecutive_failures, r.url);
    r.consecutive_failures = 0;
  }
  // The quarantine is cleared even when the count was already zero.
  r.quarantine_until.reset();
}

bool RelayHealthMonitor::is_dead(std::string_view url) const {
  auto* r = info(url);
  return r && quarantined_now(*r, runtime_defaults::monotonic_now());
}

void RelayHealthMonitor::expire_quarantine() {
  auto now = runtime_defaults::monotonic_now();
  for (auto& [key, r] : relays_) {
    if (r.quarantine_until && *r.quarantine_until <= now) {
      r.quarantine_until.reset();
      // Leaving the count one below the threshold grants exactly one retry: one more failure
      // brings it to ten and quarantines the relay again.
      r.consecutive_failures = kQuarantineAfter - 1;
      kLog.info("RelayHealth: quarantine expired for {} — one retry granted", key);
    }
  }
}

const RelayInfo* RelayHealthMonitor::info(std::string_view url) const {
  auto it = relays_.find(RelayConfig::canonical_key(url));
  return it == relays_.end() ? nullptr : &it->second;
}

}  // namespace quillmet::p2p::v2::relay
