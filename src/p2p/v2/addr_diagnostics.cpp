/*
 * Sorts an address text into the way it can be probed: an endpoint address, a parsed socket
 * address, a host and port pair, or a malformed entry.
 */
#include "p2p/v2/addr_diagnostics.hpp"

#include "common/text.hpp"
#include "p2p/v2/iroh_addr.hpp"

namespace quillmet::p2p::v2 {

// Any value not named in the switch also falls through to "Transient".
std::string_view addr_failure_kind_name(AddrFailureKind k) {
  switch (k) {
    case AddrFailureKind::Malformed: return "Malformed";
    case AddrFailureKind::Unreachable: return "Unreachable";
    case AddrFailureKind::Transient: break;
  }
  return "Transient";
}

namespace addr_diagnostics {

ProbeRoute probe_route(std::string_view addr) {
  const auto t = text::trim(addr);
  // Setting empty on Malformed tells a blank entry apart from a broken one.
  if (t.empty()) return {ProbeRoute::Malformed{true}};
  if (t.starts_with(iroh_addr::kScheme)) {
    if (iroh_addr::canonicalize(t)) return {ProbeRoute::Endpoint{std::string(t)}};
    return {ProbeRoute::Malformed{false}};
  }
  if (auto sa = net::parse_socket_addr(t)) return {ProbeRoute::Socket{*sa}};
  const auto colon = t.rfind(':');
  if (colon == std::string_view::npos) return {ProbeRoute::Malformed{false}};
  const auto host = t.substr(0, colon);
  // Example: "example.org:443" becomes host "example.org" with port 443. A host holding ':', '/'
  // or a space is rejected.
  if (host.empty() || host.find_first_of(":/") != std::string_view::npos || text::contains_space(host)) {
    return {ProbeRoute::Malformed{false}};
  }
  auto port = net::parse_port(t.substr(colon + 1));
  if (!port) return {ProbeRoute::Malformed{false}};
  return {ProbeRoute::HostPort{std::string(host), *port}};
}

}  // namespace addr_diagnostics
}  // namespace quillmet::p2p::v2
