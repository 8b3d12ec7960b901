/*
 * Formats and parses IPv4 and IPv6 addresses and socket addresses as text. Formatting is done by
 * hand; parsing hands the address part to inet_pton and checks ports, zone ids and brackets
 * itself, returning nullopt on any malformed input.
 */
#include "common/socket_addr.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace quillmet::net {

namespace {

std::string v4_text(const std::uint8_t* b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

}  // namespace

// Written by hand rather than with inet_ntop: peers compare these texts byte for byte, and
// inet_ntop writes "::1.2.3.4" where the other implementations write "::102:304". Only
// IPv4-mapped addresses keep the dotted tail; the first longest run of two or more zero
// groups becomes "::".
std::string IpAddr::to_string() const {
  if (!v6) return v4_text(bytes.data());
  bool mapped = true;
  // Mapped means ten zero bytes then FF FF, printed as ::ffff:a.b.c.d.
  for (int i = 0; i < 10; ++i) mapped = mapped && bytes[i] == 0;
  mapped = mapped && bytes[10] == 0xFF && bytes[11] == 0xFF;
  if (mapped) return "::ffff:" + v4_text(bytes.data() + 12);
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strict > keeps the first of equally long runs; 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  auto groups = [&](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) {
      if (i > from) out.push_back(':');
      out += fmt::format("{:x}", g[i]);
    }
    return out;
  };
  // A lone zero group stays as 0; ::1 comes from a run of seven starting at group 0, joined as
  // empty text, ::, then 1, and all zeros gives ::.
  if (best_len < 2) return groups(0, 8);
  return groups(0, best_start) + "::" + groups(best_start + best_len, 8);
}

std::string SocketAddr::to_string() const {
  if (!ip.v6) return ip.to_string() + ":" + std::to_string(port);
  std::string out = "[" + ip.to_string();
  // Scope 0 is omitted, giving e.g. [fe80::1%2]:80 or [::1]:80.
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
  // Ten digits fit in 64 bits, so the sum cannot overflow before the range check.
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
  // inet_pton returns 1 only on success; 0 for bad text and -1 for an unknown family both reject.
  if (::inet_pton(family, buf, ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Only ASCII digits, so signs, spaces and empty text fail; leading zeros pass, 0080 giving 80.
  if (!all_digits(text)) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 0xFFFF) return std::nullopt;  // also stops long digit runs early
  }
  return static_cast<std::uint16_t>(v);
}

std::optional<IpAddr> parse_ip(std::string_view text) {
  // Any colon means IPv6, so an IPv4 text with a port appended fails here.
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
    // The zone must be a decimal number; a name such as eth0 is rejected.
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
  // Unbracketed text splits at its last colon and must be IPv4, so ::1:80 fails; IPv6 needs
  // brackets.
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
