#include "p2p/control/control_socket.hpp"

namespace quillmet::p2p::control {

const std::string& ControlWireResponse::text() const {
  return std::visit([](const auto& v) -> const std::string& { return v.text; }, v_);
}

std::string ControlWireResponse::to_wire() const {
  if (auto* o = std::get_if<Ok>(&v_)) return "OK: " + o->text + "\n";
  if (auto* e = std::get_if<Err>(&v_)) return "ERR: " + e->text + "\n";
  const auto& t = std::get<Raw>(v_).text;
  return (!t.empty() && t.back() == '\n') ? t : t + "\n";
}

ControlWireResponse queue_peer_command_response(PeerCommand c, std::string success_text) {
  auto r = command::queue_impl(std::move(c));
  if (!r) return ControlWireResponse::err(r.error());
  return ControlWireResponse::ok(std::move(success_text));
}

}  // namespace quillmet::p2p::control
