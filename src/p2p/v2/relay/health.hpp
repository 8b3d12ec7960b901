#pragma once
// Health of relay servers: a relay that fails ten times in a row is quarantined for a day so
// dialing stops wasting attempts on it, then granted one retry.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime_defaults.hpp"

namespace quillmet::p2p::v2::relay {

struct RelayInfo {
  std::string url;
  std::optional<std::string> source;
  std::optional<runtime_defaults::Instant> quarantine_until;
  std::uint32_t consecutive_failures = 0;
};

class RelayHealthMonitor {
 public:
  static constexpr std::size_t kMaxRelays = 64;
  static constexpr std::uint32_t kQuarantineAfter = 10;
  static constexpr std::chrono::seconds kQuarantine{86400};

  void add_relay(std::string_view url, std::optional<std::string> source);
  void record_failure(std::string_view url);
  std::uint32_t failure_count(std::string_view url) const;
  void reset_failures(std::string_view url);
  bool is_dead(std::string_view url) const;
  void expire_quarantine();

  const RelayInfo* info(std::string_view url) const;
  std::size_t size() const { return relays_.size(); }

 private:
  std::unordered_map<std::string, RelayInfo> relays_;
};

}  // namespace quillmet::p2p::v2::relay
