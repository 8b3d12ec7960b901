#pragma once
// Canonical keys under which peers are filed: one for the peer registry, one for the
// connection monitor. Every component that compares peer addresses uses one of the two.

#include <string>
#include <string_view>

namespace quillmet::p2p::v2::connection_monitor {

// Trimmed, cut before the first "?", A-Z lower-cased.
std::string canonical_endpoint_key(std::string_view addr);
// As canonical_endpoint_key, but a bare endpoint hex gains the "iroh://" prefix.
std::string canonical_peer_key(std::string_view addr);

}  // namespace quillmet::p2p::v2::connection_monitor
