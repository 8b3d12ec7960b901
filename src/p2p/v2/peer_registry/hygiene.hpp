#pragma once
// Scans that find registry entries the daemon should remove (this machine itself, dead
// identities superseded by a live sibling of the same name, our own former identities), and
// the derived rows other consumers need. They compute lists only; they never change the
// registry.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/v2/daemon/peer_snapshot.hpp"
#include "p2p/v2/peer_registry/mod.hpp"
#include "p2p/v2/remove_intents.hpp"
#include "p2p/v2/wire.hpp"

namespace quillmet::p2p::v2::peer_registry {

using NodeAlive = std::function<bool(std::uint64_t node_id)>;

namespace hygiene {

bool is_self_peer(const ConfiguredPeer& peer, std::optional<std::uint64_t> own_node_id,
                  std::optional<std::string_view> own_iroh_hex);
std::vector<std::string> find_self_entries(std::span<const ConfiguredPeer> peers, std::uint64_t own_node_id,
                                           std::optional<std::string_view> own_iroh_hex);
// Dead entries carrying our display name under an identity that is no longer ours.
std::vector<std::string> find_stale_former_self(std::span<const ConfiguredPeer> peers, std::string_view own_name,
                                                std::uint64_t own_node_id,
                                                std::optional<std::string_view> own_iroh_hex,
                                                const NodeAlive& alive);
// One entry per registry peer that has an endpoint address.
std::vector<PexSource> pex_sources(const PeerRegistry& registry);
// (peer name, best endpoint address text) per published peer row that has one.
std::vector<std::pair<std::string, std::string>> iroh_peer_list(std::span<const daemon::FullPeerInfo> rows);

struct RemoveIntentView {
  std::string key;
  std::optional<std::string> device_id;
  std::optional<std::uint64_t> node_id;
  std::optional<std::string> node_id_hex;
  std::optional<std::string> iroh_hex;
  std::string removed_by;
  std::uint64_t removed_at_ms = 0;
  bool needs_hub = false;
  bool hub_confirmed = false;
  std::vector<std::string> targets;
  std::vector<std::string> delivered;
  std::vector<std::string> undelivered;
  std::uint64_t seen_at_ms = 0;
  std::uint64_t last_attempt_ms = 0;
  bool is_complete = false;
  bool operator==(const RemoveIntentView&) const = default;
};

std::vector<RemoveIntentView> remove_intent_rows(const RemoveIntentSet& set);

}  // namespace hygiene

namespace supersede {

// Sorted addresses of dead entries whose name a live entry with another node id also carries.
std::vector<std::string> find_superseded(std::span<const ConfiguredPeer> peers, const NodeAlive& alive);

}  // namespace supersede
}  // namespace quillmet::p2p::v2::peer_registry
