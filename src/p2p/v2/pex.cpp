/*
 * Turns peer-exchange entries into endpoint address texts that a receiver can dial, and reads the
 * endpoint hex back out of a peer key. It also stamps gossip peer cards with the current
 * wall-clock time.
 */
#include "p2p/v2/pex.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "p2p/v2/iroh_addr.hpp"
#include "runtime_defaults.hpp"

namespace quillmet::p2p::v2 {

GossipPeerInfo GossipPeerInfo::make(std::uint64_t node_id, std::string name, std::vector<std::string> addresses) {
  return GossipPeerInfo{std::move(name), std::move(addresses), node_id, runtime_defaults::now_unix_ms()};
}

namespace pex {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// An entry is rejected when its trimmed hex is shorter than 16 characters, equals own_hex ignoring
// case, or contains a non-hex character. The hex keeps its original case. With a relay r and
// direct addrs {"a:1","b:2"}, the result is scheme + hex + "?relay=" + enc(r) + "&addrs=" +
// enc("a:1,b:2"). Empty relay or addrs parameters are omitted.
std::optional<std::string> entry_to_iroh_url(const PexSource& entry, std::string_view own_hex) {
  const auto hex = text::trim(entry.endpoint_hex);
  if (hex.size() < 16) return std::nullopt;
  if (text::ascii_lower(hex) == text::ascii_lower(own_hex)) return std::nullopt;
  if (!std::ranges::all_of(hex, is_hex_digit)) return std::nullopt;
  std::vector<std::string> params;
  if (entry.relay_url && !entry.relay_url->empty()) {
    params.push_back("relay=" + iroh_addr::percent_encode(*entry.relay_url));
  }
  if (!entry.direct_addrs.empty()) {
    std::string joined;
    for (const auto& a : entry.direct_addrs) {
      if (!joined.empty()) joined += ',';
      joined += a;
    }
    params.push_back("addrs=" + iroh_addr::percent_encode(joined));
  }
  std::string out = std::string(iroh_addr::kScheme) + std::string(hex);
  for (std::size_t i = 0; i < params.size(); ++i) out += (i == 0 ? "?" : "&") + params[i];
  return out;
}

// Repeated scheme prefixes are all stripped. A key that is only the scheme gives an empty view.
std::string_view remote_iroh_hex(std::string_view key) {
  auto s = text::trim(key);
  while (s.starts_with(iroh_addr::kScheme)) s.remove_prefix(iroh_addr::kScheme.size());
  return s.substr(0, s.find('?'));
}

}  // namespace pex
}  // namespace quillmet::p2p::v2
