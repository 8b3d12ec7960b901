#pragma once
// The headless daemon's control socket: one request line per connection, one reply.

#include <string>
#include <variant>

#include "p2p/control/command.hpp"

namespace quillmet::p2p::control {

class ControlWireResponse {
 public:
  struct Ok { std::string text; };
  struct Err { std::string text; };
  struct Raw { std::string text; };

  static ControlWireResponse ok(std::string t) { return ControlWireResponse(Ok{std::move(t)}); }
  static ControlWireResponse err(std::string t) { return ControlWireResponse(Err{std::move(t)}); }
  static ControlWireResponse raw(std::string t) { return ControlWireResponse(Raw{std::move(t)}); }

  bool is_ok() const { return std::holds_alternative<Ok>(v_); }
  bool is_err() const { return std::holds_alternative<Err>(v_); }
  const std::string& text() const;

  // "OK: {}\n", "ERR: {}\n", or the raw text with a line end ensured.
  std::string to_wire() const;

 private:
  explicit ControlWireResponse(std::variant<Ok, Err, Raw> v) : v_(std::move(v)) {}
  std::variant<Ok, Err, Raw> v_;
};

// Queues the command; the success text as an ok reply, or the queue's error as an error reply.
ControlWireResponse queue_peer_command_response(PeerCommand c, std::string success_text);

}  // namespace quillmet::p2p::control
