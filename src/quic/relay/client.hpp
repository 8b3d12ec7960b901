#pragma once
// A client's attachment to one relay: upgrades, proves its key, then carries packets to and from
// other attached endpoints. Reconnects with backoff until stopped. Everything, the callbacks
// included, runs on the io_context it was created with; call its methods from that thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "quic/identity.hpp"

namespace quillmet::quic::relay {

enum class UrlErrorKind { Invalid, Unsupported };

struct RelayTarget {
  std::string host;  // without brackets
  std::uint16_t port = 80;
  bool tls = false;
  std::string host_header;
};
// "http://h:p/", "ws://…" (plain) and "https://…", "wss://…" (TLS).
Result<RelayTarget, UrlErrorKind> parse_relay_url(std::string_view url);

struct ClientEvents {
  std::function<void(const EndpointId& from, ByteView packet)> on_packet;
  // connected, and the reason when the last attempt failed (a relay refusal carries its text).
  std::function<void(bool connected, const std::string& error)> on_state;
  std::function<void(const EndpointId& peer)> on_peer_gone;
};

struct ClientConfig {
  std::chrono::milliseconds backoff_min{100};
  std::chrono::milliseconds backoff_max{10'000};
  std::chrono::milliseconds ping_interval{15'000};
  std::size_t max_queued_bytes = 4 * 1024 * 1024;
};

class Client {
 public:
  static std::shared_ptr<Client> create(boost::asio::io_context& io, const SecretKey& key, std::string url,
                                        ClientEvents events, ClientConfig cfg = {});
  ~Client();
  void start();
  void stop();
  // False when not attached or when the queue is full: the packet is dropped like a lost datagram.
  bool send(const EndpointId& to, ByteView packet);
  bool connected() const;
  const std::string& url() const;
  const std::string& last_error() const;

  struct State;

 private:
  Client() = default;
  std::shared_ptr<State> st_;
};

}  // namespace quillmet::quic::relay
