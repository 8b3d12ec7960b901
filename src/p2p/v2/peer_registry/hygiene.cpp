/*
 * Offers read-only helpers over configured peers. They find entries that describe this node,
 * entries left from a former identity under the same name, and entries superseded by a live
 * sibling of the same name. Others flatten registry data into views for peer exchange, peer lists
 * and remove intents. Liveness comes from the caller's NodeAlive, and each helper returns
 * addresses or rows without changing the registry.
 */
#include "p2p/v2/peer_registry/hygiene.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/text.hpp"
#include "p2p/v2/iroh_addr.hpp"

namespace quillmet::p2p::v2::peer_registry {
namespace hygiene {

bool is_self_peer(const ConfiguredPeer& peer, std::optional<std::uint64_t> own_node_id,
                  std::optional<std::string_view> own_iroh_hex) {
  // This compares optionals, so a peer with no node id never matches here, even when own_node_id
  // is set.
  if (own_node_id && peer.node_id == own_node_id) return true;
  if (!own_iroh_hex || own_iroh_hex->empty()) return false;
  const auto prefix = std::string(iroh_addr::kScheme) + std::string(*own_iroh_hex);
  if (peer.address.starts_with(prefix)) return true;
  return std::ranges::any_of(peer.addresses, [&](const std::string& a) { return a.starts_with(prefix); });
}

std::vector<std::string> find_self_entries(std::span<const ConfiguredPeer> peers, std::uint64_t own_node_id,
                                           std::optional<std::string_view> own_iroh_hex) {
  std::vector<std::string> out;
  for (const auto& p : peers) {
    if (is_self_peer(p, own_node_id, own_iroh_hex)) out.push_back(p.address);
  }
  return out;
}

std::vector<std::string> find_stale_former_self(std::span<const ConfiguredPeer> peers, std::string_view own_name,
                                                std::uint64_t own_node_id,
                                                std::optional<std::string_view> own_iroh_hex,
                                                const NodeAlive& alive) {
  std::vector<std::string> out;
  // A name of "localhost", ignoring case and surrounding spaces, yields nothing; the per-peer name
  // test below is exact.
  if (text::ascii_lower(text::trim(own_name)) == "localhost") return out;
  for (const auto& p : peers) {
    // A peer is listed only if it passes every test: not alive, not transient, same name, not self
    // by address, and a node id that differs from ours. A peer without a node id is never listed.
    if (p.node_id && alive(*p.node_id)) continue;
    if (p.transient || p.name != own_name) continue;
    if (is_self_peer(p, own_node_id, own_iroh_hex)) continue;
    if (!p.node_id || *p.node_id == own_node_id) continue;
    out.push_back(p.address);
  }
  return out;
}

std::vector<PexSource> pex_sources(const PeerRegistry& registry) {
  std::vector<PexSource> out;
  for (const auto& p : registry.all()) {
    // Built from the primary and addresses, not alternates; peers with no iroh text are left out.
    auto best = iroh_addr::best_addr(p.address, p.addresses);
    if (!best) continue;
    std::string_view hex(*best);
    if (hex.starts_with(iroh_addr::kScheme)) hex.remove_prefix(iroh_addr::kScheme.size());
    // The endpoint part is the text between the scheme and the first "?".
    hex = hex.substr(0, hex.find('?'));
    // A peer that has never synced reports a last sync of 0.
    out.push_back(PexSource{std::string(hex), p.name, iroh_addr::extract_relay_url(*best),
                            iroh_addr::extract_direct_addrs(*best), p.last_sync.value_or(0)});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> iroh_peer_list(std::span<const daemon::FullPeerInfo> rows) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : rows) {
    // Rows without any iroh address are dropped; each kept pair is the name and the best address.
    if (auto best = iroh_addr::best_addr(row.address, row.addresses)) out.emplace_back(row.name, std::move(*best));
  }
  return out;
}

std::vector<RemoveIntentView> remove_intent_rows(const RemoveIntentSet& set) {
  std::vector<RemoveIntentView> out;
  for (const auto& [key, i] : set.intents()) {
    RemoveIntentView v;
    v.key = key;
    v.device_id = i.device_id;
    v.node_id = i.node_id;
    // Lower-case hex without leading zeros: node id 255 gives "ff".
    if (i.node_id) v.node_id_hex = fmt::format("{:x}", *i.node_id);
    v.iroh_hex = i.iroh_hex;
    v.removed_by = i.removed_by;
    v.removed_at_ms = i.removed_at_ms;
    v.needs_hub = i.needs_hub;
    v.hub_confirmed = i.hub_confirmed;
    v.targets = i.targets;
    v.delivered = i.delivered;
    // Both derived fields are evaluated at the time of the call, not stored.
    v.undelivered = i.undelivered();
    v.seen_at_ms = i.seen_at_ms;
    v.last_attempt_ms = i.last_attempt_ms;
    v.is_complete = i.is_complete();
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace hygiene

namespace supersede {

std::vector<std::string> find_superseded(std::span<const ConfiguredPeer> peers, const NodeAlive& alive) {
  std::map<std::string_view, std::vector<const ConfiguredPeer*>> by_name;
  for (const auto& p : peers) {
    // Transient entries are excluded, and grouping is by exact name.
    if (!p.transient) by_name[p.name].push_back(&p);
  }
  std::vector<std::string> out;
  for (const auto& [name, group] : by_name) {
    if (group.size() < 2) continue;
    for (const auto* e : group) {
      // An entry counts as superseded only if it has a node id, is not alive, and another entry of
      // its name with a different node id is alive. For "laptop" with node 1 dead and node 2
      // alive, node 1's address is listed; with both dead, neither is.
      if (!e->node_id || alive(*e->node_id)) continue;
      const bool sibling_alive = std::ranges::any_of(group, [&](const ConfiguredPeer* f) {
        return f != e && f->node_id && *f->node_id != *e->node_id && alive(*f->node_id);
      });
      if (sibling_alive) out.push_back(e->address);
    }
  }
  // Sorted so the result does not depend on map or input order.
  std::ranges::sort(out);
  return out;
}

}  // namespace supersede
}  // namespace quillmet::p2p::v2::peer_registry
