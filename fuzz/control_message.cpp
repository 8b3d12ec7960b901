// A whole control frame as received, and the peer-removed extra read from the same bytes.
#include <cstdint>
#include <cstdlib>

#include "p2p/v2/wire.hpp"

using namespace quillmet::p2p::v2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmet::ByteView input(data, size);
  auto extra = wire::decode_removed_victim_extra(input);
  if (wire::decode_removed_victim_extra(wire::encode_removed_victim_extra(extra)) != extra) std::abort();

  auto message = wire::decode_control_frame(input);
  if (!message) return 0;
  auto again = wire::decode_control_frame(wire::encode_control_frame(*message));
  if (!again || *again != *message) std::abort();
  return 0;
}
