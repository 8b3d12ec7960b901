#pragma once
// How an address text can be probed, and the classes of probe failures, so that the prober
// and the reconnect attempt treat registry and configuration entries alike and can tell a
// broken entry from an unreachable host.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/socket_addr.hpp"

namespace quillmet::p2p::v2 {

struct ProbeRoute {
  struct Socket {
    net::SocketAddr addr;
    bool operator==(const Socket&) const = default;
  };
  struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
  };
  // An endpoint address text (trimmed input); TCP cannot reach it.
  struct Endpoint {
    std::string text;
    bool operator==(const Endpoint&) const = default;
  };
  struct Malformed {
    bool empty = false;
    bool operator==(const Malformed&) const = default;
  };
  std::variant<Socket, HostPort, Endpoint, Malformed> v;

  bool is_malformed() const { return std::holds_alternative<Malformed>(v); }
  bool operator==(const ProbeRoute&) const = default;
};

enum class AddrFailureKind { Malformed, Unreachable, Transient };
// "Malformed", "Unreachable", "Transient"
std::string_view addr_failure_kind_name(AddrFailureKind k);

namespace addr_diagnostics {

ProbeRoute probe_route(std::string_view addr);

}  // namespace addr_diagnostics
}  // namespace quillmet::p2p::v2
