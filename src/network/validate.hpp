#pragma once
// Whether an address text may be stored or dialed as a peer address. A pure text test:
// nothing is resolved.

#include <string_view>

namespace quillmet::network::validate {

// Endpoint forms ("iroh://", "quillmet://") pass as they are; otherwise "host:port" with a
// port of 1-65535 and a host that is not empty, not loopback, not unspecified and not an
// IPv4 network address (last octet 0).
bool is_valid_peer_address(std::string_view addr);

}  // namespace quillmet::network::validate
