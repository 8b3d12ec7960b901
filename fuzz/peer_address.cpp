// Every reader of peer address texts, fed arbitrary bytes: none may crash, and the writers'
// output must read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/socket_addr.hpp"
#include "p2p/v2/addr_utils.hpp"
#include "p2p/v2/connection_monitor.hpp"
#include "p2p/v2/daemon/event_loop.hpp"
#include "p2p/v2/device_identity.hpp"
#include "p2p/v2/iroh_addr.hpp"
#include "p2p/v2/relay/config.hpp"

using namespace quillmet;
using namespace quillmet::p2p::v2;

namespace {

void check_at(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "property broken at line %d\n", line);
  __builtin_trap();
}

}  // namespace

#define check(ok) check_at((ok), __LINE__)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto dto = daemon::event_loop::iroh_addr_str_to_dto(text)) {
    if (auto written = daemon::event_loop::iroh_addr_dto_to_str(*dto)) {
      check(daemon::event_loop::iroh_addr_str_to_dto(*written) == dto);
      check(iroh_addr::extract_relay_url(*written) == dto->relay_url);
    } else {
      check(dto->node_id.empty());
    }
  }

  if (auto canon = iroh_addr::canonicalize(text)) check(iroh_addr::canonicalize(*canon) == canon);
  if (auto hex = iroh_addr::bare_hex(text)) check(iroh_addr::hex_prefix_matches(text, text));
  (void)iroh_addr::extract_relay_url(text);
  (void)iroh_addr::extract_direct_addrs(text);
  (void)iroh_addr::best_addr(std::string(text), {std::string(text), "iroh://h?relay=r"});
  if (auto decoded = iroh_addr::percent_decode(text))
    check(iroh_addr::percent_decode(iroh_addr::percent_encode(*decoded)) == decoded);

  // Keys are trimmed before the cut at "?", so white space before a "?" survives: no
  // idempotence here, only the shape.
  for (const auto& key : {connection_monitor::canonical_endpoint_key(text), connection_monitor::canonical_peer_key(text)}) {
    check(key.find('?') == std::string::npos);
    for (char c : key) check(c < 'A' || c > 'Z');
  }

  if (auto sa = net::parse_socket_addr(text)) check(net::parse_socket_addr(sa->to_string()) == sa);
  (void)addr_utils::extract_ip(text);
  (void)addr_utils::extract_port(text);

  auto relay_key = p2p::v2::relay::RelayConfig::canonical_key(text);
  // A "ws"/"wss" key read again becomes "http"/"https"; from then on keys are stable.
  auto again = p2p::v2::relay::RelayConfig::canonical_key(relay_key);
  check(p2p::v2::relay::RelayConfig::canonical_key(again) == again);
  (void)device_identity::is_uuid_text(text);
  return 0;
}
