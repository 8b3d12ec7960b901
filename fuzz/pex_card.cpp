// Peer-exchange cards: the sender's self-card and one address card, each from the same bytes.
#include <cstdint>
#include <cstdlib>

#include "p2p/v2/wire.hpp"

using namespace quillmet::p2p::v2;

// Each decoder gets the same bytes independently; only accepted values must survive their own
// encoding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmet::ByteView input(data, size);
  if (auto identity = PexIdentity::deserialize(input)) {
    auto again = PexIdentity::deserialize(identity->serialize());
    if (!again || *again != *identity) std::abort();
  }
  wire::Reader r(input);
  if (auto source = wire::read_pex_source(r)) {
    wire::Writer w;
    wire::write(w, *source);
    auto bytes = w.take();
    wire::Reader back(bytes);
    auto again = wire::read_pex_source(back);
    // Reading the rewritten bytes must use them all, although trailing bytes on the original input
    // are allowed.
    if (!again || *again != *source || back.remaining() != 0) std::abort();
  }
  return 0;
}
