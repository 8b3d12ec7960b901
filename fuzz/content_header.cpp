// The content header body as a peer sends it: any bytes decode or fail cleanly, and whatever
// decodes survives its own encoding unchanged.
#include <cstdint>
#include <cstdlib>

#include "p2p/v2/wire.hpp"

using namespace quillmet::p2p::v2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto header = wire::decode_header_body({data, size});
  if (!header) return 0;
  auto again = wire::decode_header_body(wire::encode_header_body(*header));
  if (!again || *again != *header) std::abort();
  return 0;
}
