#pragma once
// Peer cards and peer-exchange entries: what daemons of one group tell each other about the
// peers they know, and the endpoint address text a receiver dials for an entry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/v2/wire.hpp"

namespace quillmet::p2p::v2 {

struct GossipPeerInfo {
  std::string name;
  std::vector<std::string> addresses;
  std::uint64_t node_id = 0;
  std::uint64_t last_seen_ms = 0;

  // A card stamped with the wall clock now.
  static GossipPeerInfo make(std::uint64_t node_id, std::string name, std::vector<std::string> addresses);
  bool operator==(const GossipPeerInfo&) const = default;
};

namespace pex {

// "iroh://<hex>[?relay=..&addrs=..]" for an entry that is a plausible endpoint other than our own.
std::optional<std::string> entry_to_iroh_url(const PexSource& entry, std::string_view own_hex);
// The endpoint hex part of a peer key: trimmed, every leading "iroh://" removed, query cut.
std::string_view remote_iroh_hex(std::string_view key);

}  // namespace pex
}  // namespace quillmet::p2p::v2
