/*
 * Checks peer address text without resolving it. Endpoint URIs pass as they are. Otherwise the
 * text after the last colon must be a port, and the host before it, with brackets stripped, must
 * be non-empty and, when it parses as an IP, neither loopback nor unspecified.
 */
#include "network/validate.hpp"

#include "common/socket_addr.hpp"

namespace quillmet::network::validate {
namespace {

// Allows one leading "+" and leading zeros; "0" and "65536" fail, and the check after each digit
// stops long digit strings before they can wrap.
bool valid_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

}  // namespace

bool is_valid_peer_address(std::string_view addr) {
  if (addr.starts_with("iroh://") || addr.starts_with("quillmet://")) return true;
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = addr.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (!valid_port(addr.substr(colon + 1))) return false;
  if (host.empty()) return false;
  auto ip = net::parse_ip(host);
  if (!ip) return true;
  const auto& b = ip->bytes;
  if (ip->v6) {
    bool unspecified_or_loopback = true;
    for (std::size_t i = 0; i < 15; ++i) unspecified_or_loopback &= b[i] == 0;
    return !(unspecified_or_loopback && b[15] <= 1);
  }
  if (b[0] == 127) return false;
  if (b[3] == 0) return false;  // covers 0.0.0.0 as well
  return true;
}

}  // namespace quillmet::network::validate
