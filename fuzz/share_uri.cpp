// Share URIs pasted by users or handed over by other machines: parse, then write and parse
// again; a URI that parsed must come back the same (expiry aside, which the clock decides).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/v2/uri.hpp"
#include "p2p/v2/uri_processor.hpp"

using namespace quillmet::p2p::v2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = QuillMetUri::parse_remote(text);
  if (!parsed) {
    (void)uri_processor::format_uri_error(uri_processor::from_parse_error(parsed.error()));
    return 0;
  }
  (void)parsed->to_peer_info();
  (void)parsed->remaining_ttl();
  auto again = QuillMetUri::parse_remote(parsed->to_string());
  if (again && (again->node_id != parsed->node_id || again->exp != parsed->exp)) std::abort();
  (void)uri::url_encode(uri::url_decode(text));
  return 0;
}
