#include "p2p/v2/daemon/event_loop.hpp"

#include "p2p/v2/iroh_addr.hpp"

namespace quillmet::p2p::v2::daemon::event_loop {

std::optional<std::string> iroh_addr_dto_to_str(const hub::IrohNodeAddr& addr) {
  if (addr.node_id.empty()) return std::nullopt;
  std::string out = std::string(iroh_addr::kScheme) + addr.node_id;
  char sep = '?';
  if (addr.relay_url) {
    out.push_back(sep);
    out += "relay=" + iroh_addr::percent_encode(*addr.relay_url);
    sep = '&';
  }
  if (!addr.direct_addrs.empty()) {
    // Direct addresses are joined with commas before encoding, so the whole list is one parameter
    // value.
    std::string joined;
    for (const auto& sa : addr.direct_addrs) {
      if (!joined.empty()) joined.push_back(',');
      joined += sa.to_string();
    }
    out.push_back(sep);
    out += "addrs=" + iroh_addr::percent_encode(joined);
  }
  return out;
}

std::optional<hub::IrohNodeAddr> iroh_addr_str_to_dto(std::string_view text) {
  if (!text.starts_with(iroh_addr::kScheme)) return std::nullopt;
  auto rest = text.substr(iroh_addr::kScheme.size());
  hub::IrohNodeAddr out;
  auto q = rest.find('?');
  out.node_id = std::string(rest.substr(0, q));
  if (q == std::string_view::npos) return out;
  std::string_view query = rest.substr(q + 1);
  while (true) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    // Parameters other than relay and addrs are ignored. A repeated relay keeps the last value,
    // and repeated addrs lists accumulate.
    if (part.starts_with("relay=")) {
      auto decoded = iroh_addr::percent_decode(part.substr(6));
      if (!decoded) return std::nullopt;
      out.relay_url = std::move(*decoded);
    } else if (part.starts_with("addrs=")) {
      // A bad addrs encoding is not an error: it decodes to an empty text and adds no addresses.
      auto decoded = iroh_addr::percent_decode(part.substr(6)).value_or(std::string());
      std::string_view list = decoded;
      while (true) {
        auto comma = list.find(',');
        if (auto sa = net::parse_socket_addr(list.substr(0, comma))) out.direct_addrs.push_back(*sa);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace quillmet::p2p::v2::daemon::event_loop
