#pragma once
// IP addresses and IP socket addresses in their standard text forms: "1.2.3.4", "::1",
// "1.2.3.4:80", "[::1]:80", "[fe80::1%3]:80". Parsing is strict (no host names, no leading
// zeros in IPv4 octets) and never allocates from the input's claims.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmet::net {

struct IpAddr {
  bool v6 = false;
  // IPv4 uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddr ip;
    ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
    return ip;
  }
  bool is_v4() const { return !v6; }
  std::string to_string() const;

  // IPv4 before IPv6, then by address bytes.
  auto operator<=>(const IpAddr&) const = default;
  bool operator==(const IpAddr&) const = default;
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  // IPv6 zone (scope id); always 0 for IPv4.
  std::uint32_t scope_id = 0;

  std::string to_string() const;

  // IPv4 before IPv6, each by address, then port.
  auto operator<=>(const SocketAddr&) const = default;
  bool operator==(const SocketAddr&) const = default;
};

std::optional<IpAddr> parse_ip(std::string_view text);
// "a.b.c.d:port" or "[v6]:port" / "[v6%zone]:port" with a numeric zone.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);
// Decimal 0..65535, digits only (leading zeros allowed).
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace quillmet::net
