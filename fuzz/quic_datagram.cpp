// Arbitrary datagrams from one remote address into a listening endpoint: header decoding,
// connection lookup, accepting Initials and the stack's packet parser all see attacker bytes.

#include <cstddef>
#include <cstdint>

#include "quic/endpoint.hpp"
#include "quic/testing.hpp"

using namespace quillmet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quic::Endpoint ep = [] {
    auto e = quic::Builder(quic::SecretKey::generate()).bind_addr(quic::SocketAddr::v4_loopback(0)).bind();
    if (!e) __builtin_trap();
    return *e;
  }();
  // The first byte picks one of a few source ports, so later inputs can hit earlier connections.
  std::uint16_t port = static_cast<std::uint16_t>(40000 + (size > 0 ? data[0] % 4 : 0));
  quic::testing::inject_datagram(ep, quic::SocketAddr::v4_loopback(port), ByteView(data, size));
  return 0;
}
