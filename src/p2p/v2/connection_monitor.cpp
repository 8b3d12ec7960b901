#include "p2p/v2/connection_monitor.hpp"

#include "common/text.hpp"
#include "p2p/v2/iroh_addr.hpp"

namespace quillmet::p2p::v2::connection_monitor {

std::string canonical_endpoint_key(std::string_view addr) {
  auto t = text::trim(addr);
  t = t.substr(0, t.find('?'));
  return text::ascii_lower(t);
}

std::string canonical_peer_key(std::string_view addr) {
  auto key = canonical_endpoint_key(addr);
  if (key.starts_with(iroh_addr::kScheme)) return key;
  if (auto hex = iroh_addr::bare_hex(key)) return std::string(iroh_addr::kScheme) + std::string(*hex);
  return key;
}

}  // namespace quillmet::p2p::v2::connection_monitor
