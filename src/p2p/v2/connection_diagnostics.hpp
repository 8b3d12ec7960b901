#pragma once
// A picture of one live connection's network paths: each path's kind and remote address,
// which one is selected, and the selected kind. It answers whether a peer is reached directly
// or through a relay.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillmet::quic {
class Connection;
}

namespace quillmet::p2p::v2 {

enum class PathKind { Direct, Relay };
// "direct", "relay"
std::string_view path_kind_name(PathKind k);

struct PathSnapshot {
  PathKind kind = PathKind::Direct;
  bool is_selected = false;
  std::string remote_addr;  // "ip:<socket addr>", "relay:<url>" or "custom:<text>"
  bool operator==(const PathSnapshot&) const = default;
};

struct ConnectionSnapshot {
  std::vector<PathSnapshot> paths;
  std::optional<PathKind> selected_kind;
  bool operator==(const ConnectionSnapshot&) const = default;
};

namespace connection_diagnostics {

// One entry of a connection's path table as the transport keeps it.
struct TransportAddr {
  enum class Kind { Ip, Relay, Custom };
  Kind kind = Kind::Ip;
  std::string text;  // socket address, relay URL or the other transport's text
  std::string display() const;
  // Reads the display form back ("ip:", "relay:", "custom:"; any other text is custom).
  static TransportAddr from_display(std::string_view text);
};
struct PathEntry {
  std::uint64_t id = 0;
  TransportAddr remote;
};
struct PathTable {
  std::vector<PathEntry> paths;
  std::optional<std::uint64_t> selected;
};

ConnectionSnapshot snapshot_of(const PathTable& table);
// Copies the connection's path table under its lock, then classifies.
ConnectionSnapshot snapshot(const quic::Connection& conn);
nlohmann::json snapshot_to_json(const ConnectionSnapshot& snap);

}  // namespace connection_diagnostics

}  // namespace quillmet::p2p::v2
