#pragma once
// The relay server a daemon can host: peers that cannot reach each other directly attach to it
// with their endpoint key and it forwards their (end-to-end encrypted) packets by key.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "quic/identity.hpp"

namespace quillmet::quic::relay {

enum class ServerErrorKind { StartFailed };
using ServerError = Error<ServerErrorKind>;

struct AccessDecision {
  bool allowed = true;
  std::string reason;  // sent to the refused client
  static AccessDecision allow() { return {}; }
  static AccessDecision deny(std::string why) { return {false, std::move(why)}; }
};

// Called from the server's thread, once per authenticated client.
class AccessControl {
 public:
  virtual ~AccessControl() = default;
  virtual AccessDecision on_connect(const EndpointId& client) = 0;
  virtual void on_disconnect(const EndpointId& client) { (void)client; }
};

struct ServerConfig {
  SocketAddr bind = SocketAddr::v4_any(0);
  std::shared_ptr<AccessControl> access;  // none: everyone is admitted
  std::size_t max_clients = 1024;
  // Packets for a client whose queue holds this much are dropped, as a congested link would.
  std::size_t max_queued_bytes = 2 * 1024 * 1024;
  std::chrono::milliseconds auth_timeout{10'000};
};

class Server {
 public:
  static Result<Server, ServerErrorKind> start(ServerConfig cfg);
  Server();
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  bool running() const;
  SocketAddr local_addr() const;
  // "http://" and the listen address ("http://[::1]:5" for IPv6).
  std::string url() const;
  std::size_t client_count() const;
  // Drops every client and closes the listener; waits for the server's thread.
  void stop();

  struct State;

 private:
  std::unique_ptr<State> st_;
};

}  // namespace quillmet::quic::relay
