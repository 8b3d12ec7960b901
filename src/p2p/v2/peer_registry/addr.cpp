// Address operations of the peer registry: dial address, dial time limit, merging address
// forms learnt from the hub or peer exchange, and dropping cached direct addresses.
#include <algorithm>

#include "logging/log.hpp"
#include "p2p/v2/addr_utils.hpp"
#include "p2p/v2/connection_monitor.hpp"
#include "p2p/v2/iroh_addr.hpp"
#include "p2p/v2/peer_registry/mod.hpp"
#include "p2p/v2/relay/config.hpp"

namespace quillmet::p2p::v2::peer_registry {
namespace {

constexpr logging::Target kLog{"quillmet::p2p::v2::peer_registry::addr"};

// peers_ is looked up by this canonical endpoint key here, so differently written forms of one
// endpoint meet on the same entry.
std::string key_of(std::string_view address) { return connection_monitor::canonical_endpoint_key(address); }

// Matches the iroh forms that carry cached direct addresses; relay-only and plain texts do not
// match.
bool is_cached_direct_form(const std::string& s) {
  return s.starts_with(iroh_addr::kScheme) && s.find("addrs=") != std::string::npos;
}

}  // namespace

// An unknown peer, or one with no iroh candidate, falls back to the address as given.
std::string PeerRegistry::build_connect_addr(std::string_view address) const {
  if (auto* p = find(address))
    if (auto a = build_connect_addr_for_peer(*p)) return *a;
  return std::string(address);
}

std::optional<std::string> PeerRegistry::build_connect_addr_for_peer(const ConfiguredPeer& peer) {
  std::vector<std::string> others = peer.addresses;
  others.insert(others.end(), peer.alternates.begin(), peer.alternates.end());
  // Candidates are addresses then alternates, with the primary considered last; only iroh texts
  // can be chosen.
  auto chosen = iroh_addr::best_addr(peer.address, others);
  if (!chosen || !peer.relay_url) return chosen;
  // A relay already present in the chosen text takes precedence over the stored relay_url.
  if (chosen->find("relay=") != std::string::npos) return chosen;
  std::string_view rest = std::string_view(*chosen).substr(iroh_addr::kScheme.size());
  auto q = rest.find('?');
  std::string out = std::string(iroh_addr::kScheme) + std::string(rest.substr(0, q)) + "?relay=" +
                    iroh_addr::percent_encode(*peer.relay_url);
  if (q != std::string_view::npos) out += "&" + std::string(rest.substr(q + 1));
  return out;
}

std::optional<std::string> PeerRegistry::best_iroh_connect_addr(const ConfiguredPeer& peer) {
  return build_connect_addr_for_peer(peer);
}

std::chrono::milliseconds PeerRegistry::connect_timeout(std::string_view address) const {
  auto* p = find(address);
  // No known peer or no measured rtt gives 2 s. Otherwise the limit is three round trips clamped
  // to 1–5 s: rtt 200 gives 600, raised to 1000; rtt 1200 gives 3600; rtt 4000 gives 12000, capped
  // at 5000.
  if (!p || !p->rtt_ms) return std::chrono::seconds(2);
  std::uint64_t ms = static_cast<std::uint64_t>(*p->rtt_ms) * 3;  // cannot overflow 64 bits
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(ms, 1000, 5000));
}

std::vector<std::string> PeerRegistry::get_all_addresses(std::string_view address) const {
  auto* p = find(address);
  // Returns the primary then the alternates; the addresses list is not included. An unknown
  // address returns just itself.
  if (!p) return {std::string(address)};
  std::vector<std::string> out{p->address};
  out.insert(out.end(), p->alternates.begin(), p->alternates.end());
  return out;
}

std::vector<std::string> PeerRegistry::addresses_for_node_id(std::uint64_t node_id) const {
  auto* p = get_by_node_id(node_id);
  // Returns only the addresses list, not the primary or alternates; the result is empty for an
  // unknown node id.
  return p ? p->addresses : std::vector<std::string>{};
}

bool PeerRegistry::is_member_addr(std::string_view address) const {
  auto key = key_of(address);
  // A direct key hit is cheap. Otherwise every address and alternate of every peer is keyed and
  // compared, which is linear in their total count.
  if (peers_.contains(key)) return true;
  for (const auto& [k, p] : peers_) {
    for (const auto* list : {&p.addresses, &p.alternates})
      for (const auto& a : *list)
        if (key_of(a) == key) return true;
  }
  return false;
}

bool PeerRegistry::has_ip(std::string_view ip) const {
  // Only the registry keys are inspected, not alternate addresses, and an empty ip never matches.
  if (ip.empty()) return false;
  for (const auto& [key, p] : peers_)
    if (addr_utils::extract_ip(key) == ip) return true;
  return false;
}

std::optional<std::string> PeerRegistry::addr_for_device_id(std::string_view device_id) const {
  // Returns the registry key of the first peer in map order that has this device id.
  for (const auto& [key, p] : peers_)
    if (p.device_id && *p.device_id == device_id) return key;
  return std::nullopt;
}

void PeerRegistry::set_device_id(std::string_view address, std::optional<std::string> device_id) {
  // Unknown addresses are ignored without notice, as in update_alternates.
  if (auto* p = find(address)) p->device_id = std::move(device_id);
}

void PeerRegistry::update_alternates(std::string_view address, std::vector<std::string> alternates) {
  if (auto* p = find(address)) p->alternates = std::move(alternates);
}

bool PeerRegistry::promote_to_active(std::string_view address) {
  auto* p = find(address);
  if (!p) return false;
  // Takes a fresh added_at from next_added_at; demote_from_active resets it to 0.
  p->added_at = next_added_at();
  return true;
}

void PeerRegistry::demote_from_active(std::string_view address) {
  if (auto* p = find(address)) p->added_at = 0;
}

bool PeerRegistry::merge_address_by_node_id(std::uint64_t node_id, std::string_view address) {
  // Maps node id to registry key through node_index_; an index entry whose key no longer exists
  // also returns false.
  auto idx = node_index_.find(node_id);
  if (idx == node_index_.end()) return false;
  auto it = peers_.find(idx->second);
  if (it == peers_.end()) return false;
  auto& addrs = it->second.addresses;
  auto c = iroh_addr::canonicalize(address).value_or(std::string(address));
  // Comparison is on canonical forms, so a reordered addrs= list of an existing entry counts as a
  // duplicate and returns false.
  auto same = [&](const std::string& a) { return iroh_addr::canonicalize(a).value_or(a) == c; };
  if (std::any_of(addrs.begin(), addrs.end(), same)) return false;
  if (c.starts_with(iroh_addr::kScheme)) {
    if (auto q = c.find('?'); q != std::string::npos) {
      std::string_view prefix = std::string_view(c).substr(0, q);
      if (!prefix.empty()) {
        std::erase_if(addrs, [&](const std::string& a) {
          auto aq = a.find('?');
          return a.starts_with(iroh_addr::kScheme) && aq != std::string::npos &&
                 std::string_view(a).substr(0, aq) == prefix;
        });
      }
    }
  }
  // Stored in canonical form when it canonicalizes, otherwise as given.
  addrs.push_back(std::move(c));
  return true;
}

void PeerRegistry::clear_stale_iroh_addrs(std::string_view address) {
  auto key = key_of(address);
  auto it = peers_.find(key);
  std::vector<std::string> targets;
  // With a node id, every entry sharing it is cleared; otherwise only the entry under this key, if
  // there is one.
  if (it != peers_.end() && it->second.node_id) {
    for (const auto& [k, p] : peers_)
      if (p.node_id == it->second.node_id) targets.push_back(k);
  } else {
    targets.push_back(key);
  }
  std::size_t removed = 0;
  for (const auto& t : targets) {
    auto e = peers_.find(t);
    if (e == peers_.end()) continue;
    // Only iroh texts with addrs= are removed; relay-only forms and the primary address stay.
    removed += std::erase_if(e->second.addresses, is_cached_direct_form);
    removed += std::erase_if(e->second.alternates, is_cached_direct_form);
  }
  // Nothing is logged when no address was removed.
  if (removed > 0) kLog.info("Cleared {} stale iroh address(es) for {}", removed, address);
}

std::optional<std::string> PeerRegistry::canonical_relay_url(std::string_view url) {
  // Normalized through RelayConfig: text it cannot parse gives nothing, and anything else gives
  // its url() form.
  auto cfg = relay::RelayConfig::parse(url);
  if (!cfg) return std::nullopt;
  return cfg->url();
}

}  // namespace quillmet::p2p::v2::peer_registry
