#pragma once
// Records of the hub protocol.

#include <optional>
#include <string>
#include <vector>

#include "common/socket_addr.hpp"

namespace quillmet::p2p::v2::hub {

// A QUIC endpoint's address as the hub carries it ("nodeId", "relayUrl", "directAddrs").
struct IrohNodeAddr {
  std::string node_id;
  std::optional<std::string> relay_url;
  std::vector<net::SocketAddr> direct_addrs;

  bool operator==(const IrohNodeAddr&) const = default;
};

}  // namespace quillmet::p2p::v2::hub
