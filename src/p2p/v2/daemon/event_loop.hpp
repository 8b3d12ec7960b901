#pragma once
// The peer-address text form and the hub's endpoint record, in both directions.

#include <optional>
#include <string>
#include <string_view>

#include "p2p/v2/hub/protocol.hpp"

namespace quillmet::p2p::v2::daemon::event_loop {

// "iroh://<node id>[?relay=<enc>][&addrs=<enc list>]"; nothing for an empty node id.
std::optional<std::string> iroh_addr_dto_to_str(const hub::IrohNodeAddr& addr);
// Lenient reader: nothing without the "iroh://" prefix or when a relay value does not decode;
// address pieces that do not parse are skipped.
std::optional<hub::IrohNodeAddr> iroh_addr_str_to_dto(std::string_view text);

}  // namespace quillmet::p2p::v2::daemon::event_loop
