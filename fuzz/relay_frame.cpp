// Bytes from a relay connection (either side): the frame decoder must reject or consume them,
// and every frame it accepts must encode back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quic/relay/frame.hpp"

using namespace quillmet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView rest(data, size);
  while (!rest.empty()) {
    auto d = quic::relay::decode(rest);
    if (!d || !d->has_value()) break;
    auto again = quic::relay::encode((*d)->frame);
    if (again.size() != (*d)->consumed || std::memcmp(again.data(), rest.data(), again.size()) != 0) __builtin_trap();
    rest = rest.subspan((*d)->consumed);
  }
  return 0;
}
