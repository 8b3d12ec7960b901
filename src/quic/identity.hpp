#pragma once
// Endpoint identity: an Ed25519 key pair whose public half is the endpoint id peers dial and
// pin, and the address record (id, relays, direct sockets) used to reach an endpoint.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace quillmet::quic {

enum class KeyErrorKind { InvalidLength, InvalidHex, InvalidKey };
using KeyError = Error<KeyErrorKind>;

enum class AddrErrorKind { Invalid };
using AddrError = Error<AddrErrorKind>;

class EndpointId {
 public:
  EndpointId() = default;
  static Result<EndpointId, KeyErrorKind> from_bytes(ByteView raw);
  // 64 hexadecimal characters naming a valid Ed25519 public key.
  static Result<EndpointId, KeyErrorKind> parse(std::string_view hex);

  const std::array<std::uint8_t, 32>& as_bytes() const { return key_; }
  std::string to_hex() const;  // 64 lower-case characters
  std::string fmt_short() const { return to_hex().substr(0, 10); }
  bool verify(ByteView message, ByteView signature) const;

  auto operator<=>(const EndpointId&) const = default;

 private:
  std::array<std::uint8_t, 32> key_{};
};

class SecretKey {
 public:
  // From the operating system's random source; a failing source ends the process.
  static SecretKey generate();
  static SecretKey from_bytes(const std::array<std::uint8_t, 32>& seed);
  static Result<SecretKey, KeyErrorKind> from_slice(ByteView seed);

  const std::array<std::uint8_t, 32>& to_bytes() const { return seed_; }
  const EndpointId& public_key() const { return public_; }
  Bytes sign(ByteView message) const;

 private:
  SecretKey() = default;
  std::array<std::uint8_t, 32> seed_{};
  EndpointId public_;
};

// An IPv4 or IPv6 socket address, independent of any socket library.
struct SocketAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;

  // "1.2.3.4:5" or "[::1]:5".
  static Result<SocketAddr, AddrErrorKind> parse(std::string_view text);
  static SocketAddr v4_any(std::uint16_t port);
  static SocketAddr v6_any(std::uint16_t port);
  static SocketAddr v4_loopback(std::uint16_t port);
  static SocketAddr v6_loopback(std::uint16_t port);
  bool is_unspecified() const;
  std::string ip_text() const;
  std::string to_string() const;
  auto operator<=>(const SocketAddr&) const = default;
};

struct EndpointAddr {
  EndpointId id;
  std::vector<std::string> relay_urls;
  std::vector<SocketAddr> direct_addrs;

  explicit EndpointAddr(EndpointId endpoint = {}) : id(endpoint) {}
  EndpointAddr& with_direct(SocketAddr a) {
    direct_addrs.push_back(a);
    return *this;
  }
  bool operator==(const EndpointAddr&) const = default;
};

}  // namespace quillmet::quic

template <>
struct fmt::formatter<quillmet::quic::EndpointId> : fmt::formatter<std::string> {
  auto format(const quillmet::quic::EndpointId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(id.to_hex(), ctx);
  }
};
template <>
struct fmt::formatter<quillmet::quic::SocketAddr> : fmt::formatter<std::string> {
  auto format(const quillmet::quic::SocketAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(a.to_string(), ctx);
  }
};
