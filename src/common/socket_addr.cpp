#include "common/socket_addr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace quillmet::net {

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

std::string SocketAddr::to_string() const {
  if (!ip.v6) return ip.to_string() + ":" + std::to_string(port);
  std::string out = "[" + ip.to_string();
  if (scope_id != 0) out += "%" + std::to_string(scope_id);
  return out + "]:" + std::to_string(port);
}

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!all_digits(s) || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  if (v > 0xFFFF'FFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<IpAddr> parse_with(int family, std::string_view text) {
  // inet_pton needs a terminated copy; the longest valid text is well below this bound.
  char buf[64];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddr ip;
  ip.v6 = family == AF_INET6;
  if (::inet_pton(family, buf, ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!all_digits(text) || text.size() > 5) return std::nullopt;
  auto v = parse_u32(text);
  if (!v || *v > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<IpAddr> parse_ip(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parse_with(AF_INET6, text);
  return parse_with(AF_INET, text);
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  SocketAddr sa;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto inside = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    auto zone = inside.find('%');
    if (zone != std::string_view::npos) {
      auto id = parse_u32(inside.substr(zone + 1));
      if (!id) return std::nullopt;
      sa.scope_id = *id;
      inside = inside.substr(0, zone);
    }
    auto ip = parse_with(AF_INET6, inside);
    auto port = parse_port(rest.substr(1));
    if (!ip || !port) return std::nullopt;
    sa.ip = *ip;
    sa.port = *port;
    return sa;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_with(AF_INET, text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  sa.ip = *ip;
  sa.port = *port;
  return sa;
}

}  // namespace quillmet::net
