// "tombstones.json" and "remove_intents.json" as found on disk: whatever reads must write back
// to a text that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/v2/remove_intents.hpp"
#include "p2p/v2/tombstones.hpp"

using namespace quillmet::p2p::v2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto entries = tombstones::parse_json(text)) {
    auto again = tombstones::parse_json(tombstones::to_json(*entries));
    if (!again || *again != *entries) std::abort();
  }
  if (auto intents = remove_intents::parse_json(text)) {
    RemoveIntentSet::Map map;
    for (auto& i : *intents) {
      if (auto key = remove_intents::key_of(i.id())) map.insert_or_assign(*key, i);
    }
    auto again = remove_intents::parse_json(remove_intents::to_json(map));
    if (!again || again->size() != map.size()) std::abort();
  }
  return 0;
}
