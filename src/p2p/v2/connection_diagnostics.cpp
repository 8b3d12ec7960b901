/*
 * Builds a ConnectionSnapshot from a connection's path list and renders it as JSON. snapshot
 * copies the transport's path infos, parses each remote address text back into a TransportAddr,
 * numbers the paths by position and keeps the first selected index. snapshot_of then classifies Ip
 * addresses as direct and relay or custom ones as relay. snapshot_to_json writes each path and the
 * selected kind, or null when no path is selected.
 */
#include "p2p/v2/connection_diagnostics.hpp"

#include <nlohmann/json.hpp>

#include "quic/endpoint.hpp"

namespace quillmet::p2p::v2 {

std::string_view path_kind_name(PathKind k) { return k == PathKind::Direct ? "direct" : "relay"; }

namespace connection_diagnostics {

std::string TransportAddr::display() const {
  switch (kind) {
    case Kind::Ip: return "ip:" + text;
    case Kind::Relay: return "relay:" + text;
    // Falls through to the custom prefix, which also covers any value outside the three listed
    // kinds.
    case Kind::Custom: break;
  }
  return "custom:" + text;
}

ConnectionSnapshot snapshot_of(const PathTable& table) {
  ConnectionSnapshot snap;
  snap.paths.reserve(table.paths.size());
  for (const auto& p : table.paths) {
    PathSnapshot ps;
    ps.kind = p.remote.kind == TransportAddr::Kind::Ip ? PathKind::Direct : PathKind::Relay;
    ps.is_selected = table.selected && *table.selected == p.id;
    ps.remote_addr = p.remote.display();
    if (ps.is_selected && !snap.selected_kind) snap.selected_kind = ps.kind;
    snap.paths.push_back(std::move(ps));
  }
  return snap;
}

TransportAddr TransportAddr::from_display(std::string_view text) {
  constexpr std::string_view kIp = "ip:", kRelay = "relay:", kCustom = "custom:";
  if (text.starts_with(kIp)) return {Kind::Ip, std::string(text.substr(kIp.size()))};
  if (text.starts_with(kRelay)) return {Kind::Relay, std::string(text.substr(kRelay.size()))};
  // Text with no known prefix stays whole, so "x" and "custom:x" both become custom "x".
  if (text.starts_with(kCustom)) text.remove_prefix(kCustom.size());
  return {Kind::Custom, std::string(text)};
}

ConnectionSnapshot snapshot(const quic::Connection& conn) {
  // paths() copies the table under the connection's lock; classification happens outside.
  const auto infos = conn.paths();
  PathTable table;
  table.paths.reserve(infos.size());
  for (std::size_t i = 0; i < infos.size(); ++i) {
    table.paths.push_back({i, TransportAddr::from_display(infos[i].remote_addr)});
    // Ids are positions, so at most one path ends up selected.
    if (infos[i].is_selected && !table.selected) table.selected = i;
  }
  return snapshot_of(table);
}

nlohmann::json snapshot_to_json(const ConnectionSnapshot& snap) {
  auto paths = nlohmann::json::array();
  for (const auto& p : snap.paths) {
    paths.push_back({{"kind", path_kind_name(p.kind)}, {"is_selected", p.is_selected}, {"remote_addr", p.remote_addr}});
  }
  nlohmann::json out;
  out["paths"] = std::move(paths);
  out["selected_kind"] = snap.selected_kind ? nlohmann::json(path_kind_name(*snap.selected_kind)) : nlohmann::json(nullptr);
  return out;
}

}  // namespace connection_diagnostics
}  // namespace quillmet::p2p::v2
