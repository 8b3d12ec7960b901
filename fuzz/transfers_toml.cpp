// "transfers.toml" as found on disk: reading must fail cleanly or give records that write back
// to the same records.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/control/transfers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Store = quillmet::settings::TransferStore;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto records = Store::parse_text(text);
  if (!records) return 0;
  auto written = Store::to_text(*records);
  if (!written) return 0;
  auto again = Store::parse_text(*written);
  if (!again || *again != *records) std::abort();
  return 0;
}
