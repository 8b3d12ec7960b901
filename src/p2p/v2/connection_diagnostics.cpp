#include "p2p/v2/connection_diagnostics.hpp"

#include <nlohmann/json.hpp>

namespace quillmet::p2p::v2 {

std::string_view path_kind_name(PathKind k) { return k == PathKind::Direct ? "direct" : "relay"; }

namespace connection_diagnostics {

std::string TransportAddr::display() const {
  switch (kind) {
    case Kind::Ip: return "ip:" + text;
    case Kind::Relay: return "relay:" + text;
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
