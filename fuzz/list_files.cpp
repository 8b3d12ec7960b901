// "peers.toml" and "activity.toml" as found on disk: reading must fail cleanly or give records
// that write back to the same records.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/activity_store.hpp"
#include "settings/peer_store.hpp"

namespace {

template <class Store>
void round_trip(std::string_view text) {
  auto records = Store::parse_text(text);
  if (!records) return;
  auto written = Store::to_text(*records);
  if (!written) return;
  auto again = Store::parse_text(*written);
  if (!again || *again != *records) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<quillmet::settings::ListStore<quillmet::p2p::control::persistence::PeerCodec>>(text);
  round_trip<quillmet::settings::ActivityStore>(text);
  return 0;
}
