// Endpoint ids and socket addresses arrive as text from peers and the hub.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quic/identity.hpp"

using namespace quillmet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = quic::EndpointId::parse(text)) {
    // The parsed id must come back equal from its hex form.
    if (quic::EndpointId::parse(id->to_hex()).value() != *id) __builtin_trap();
  }
  if (auto a = quic::SocketAddr::parse(text)) {
    auto again = quic::SocketAddr::parse(a->to_string());
    // Only port and ip are compared.
    if (!again || again->port != a->port || again->ip != a->ip) __builtin_trap();
  }
  (void)quic::EndpointId::from_bytes(ByteView(data, size));
  return 0;
}
