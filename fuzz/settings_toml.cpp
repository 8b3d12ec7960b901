// settings.toml as found on disk: reading must fail cleanly or give a record that writes back
// to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/control/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = quillmet::p2p::control::settings::parse_toml(text);
  if (!s) return 0;
  auto again = quillmet::p2p::control::settings::parse_toml(quillmet::p2p::control::settings::to_toml(*s));
  if (!again || *again != *s) std::abort();
  s->normalize();
  (void)s->validate_ranges_inner(true);
  return 0;
}
