// Candidate peer addresses come from share URIs, the hub and stored entries.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2p/v2/addr_diagnostics.hpp"

using namespace quillmet;
using p2p::v2::ProbeRoute;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto route = p2p::v2::addr_diagnostics::probe_route(text);
  // A route's own dial text classifies the same way again.
  if (const auto* s = std::get_if<ProbeRoute::Socket>(&route.v)) {
    if (p2p::v2::addr_diagnostics::probe_route(s->addr.to_string()) != route) __builtin_trap();
  } else if (const auto* h = std::get_if<ProbeRoute::HostPort>(&route.v)) {
    auto again = p2p::v2::addr_diagnostics::probe_route(h->host + ":" + std::to_string(h->port));
    const auto* h2 = std::get_if<ProbeRoute::HostPort>(&again.v);
    if (!h2 || h2->port != h->port) __builtin_trap();
  }
  return 0;
}
