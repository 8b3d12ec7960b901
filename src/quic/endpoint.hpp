#pragma once
// Our peer-to-peer QUIC endpoint: TLS 1.3 with Ed25519 keys pinned both ways (no CA), one I/O
// thread per endpoint that owns all transport state, and awaitable handles usable from any
// thread. Packets travel over paths; a path is a direct UDP socket today and, through the same
// transport seam, a relay connection later.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "quic/identity.hpp"
#include "rt/asio.hpp"

namespace quillmet::quic {

enum class BindErrorKind { InvalidAddr, Io, Tls };
using BindError = Error<BindErrorKind>;

// How a connection ended.
struct CloseReason {
  enum class Kind {
    LocallyClosed,      // this side called close(code, reason)
    ApplicationClosed,  // the peer closed with an application code
    TransportError,     // a transport or TLS error (code is the QUIC error code, 0x100+alert for TLS)
    TimedOut,           // idle timeout or handshake timeout
    EndpointClosed,     // the local endpoint shut down
  };
  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;
  std::string reason;
  std::string to_string() const;
  bool operator==(const CloseReason&) const = default;
};

enum class ConnectErrorKind { InvalidAddr, NoAddress, EndpointClosed, Handshake, TimedOut, Closed };
struct ConnectError {
  ConnectErrorKind kind{};
  std::string message;
  std::optional<CloseReason> close;
  const std::string& text() const { return message; }
};

struct StreamError {
  enum class Kind { Reset, Stopped, ConnectionLost, FinishedEarly, ClosedStream, ZeroRttRejected, TooLong };
  Kind kind{};
  std::uint64_t code = 0;  // the application code for Reset and Stopped
  std::optional<CloseReason> close;
  std::string to_string() const;
  bool operator==(const StreamError&) const = default;
};

template <class T>
using StreamResult = std::expected<T, StreamError>;

enum class PathKind { Direct, Relay };
std::string_view path_kind_name(PathKind k);  // "direct", "relay"

struct PathInfo {
  PathKind kind = PathKind::Direct;
  bool is_selected = false;
  std::string remote_addr;  // "ip:1.2.3.4:5" for direct paths
};

struct TransportConfig {
  std::chrono::milliseconds max_idle_timeout{30'000};
  std::optional<std::chrono::milliseconds> keep_alive_interval;
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t stream_receive_window = 2 * 1024 * 1024;
  std::uint64_t receive_window = 8 * 1024 * 1024;
};

namespace detail {
struct Core;
struct ConnState;
struct StreamState;
struct ConnRef;
}  // namespace detail

class SendStream {
 public:
  SendStream() = default;
  std::int64_t id() const;
  // Waits while the peer's flow control or our send buffer is full.
  rt::Task<StreamResult<void>> write_all(ByteView data);
  StreamResult<void> finish();
  StreamResult<void> reset(std::uint64_t code);
  // Resolves once every byte is acknowledged after finish (nullopt), or with the code the peer
  // stopped the stream with. The stack reports that code only when the stream has ended in both
  // directions, so a peer that stops reading but keeps its own half open is seen late.
  rt::Task<StreamResult<std::optional<std::uint64_t>>> stopped();

 private:
  friend struct detail::Core;
  friend class Connection;
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::ConnState> conn_;
  std::shared_ptr<detail::StreamState> st_;
  std::shared_ptr<detail::ConnRef> ref_;
};

class RecvStream {
 public:
  RecvStream() = default;
  std::int64_t id() const;
  // Up to max bytes; nullopt at the end of the stream.
  rt::Task<StreamResult<std::optional<Bytes>>> read(std::size_t max);
  rt::Task<StreamResult<void>> read_exact(std::span<std::uint8_t> out);
  // Everything up to the end; TooLong once more than limit bytes arrived.
  rt::Task<StreamResult<Bytes>> read_to_end(std::size_t limit);
  StreamResult<void> stop(std::uint64_t code);
  // Whether the stream carried 0-RTT data (servers: it may be a replay).
  bool is_early() const;

 private:
  friend struct detail::Core;
  friend class Connection;
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::ConnState> conn_;
  std::shared_ptr<detail::StreamState> st_;
  std::shared_ptr<detail::ConnRef> ref_;
};

// A connection closes (code 0) once the last handle on it, streams included, is gone.
class Connection {
 public:
  Connection() = default;
  bool valid() const { return conn_ != nullptr; }
  EndpointId remote_id() const;
  std::uint64_t stable_id() const;
  std::string alpn() const;
  rt::Task<StreamResult<std::pair<SendStream, RecvStream>>> open_bi();
  rt::Task<StreamResult<std::pair<SendStream, RecvStream>>> accept_bi();
  void close(std::uint64_t code, std::string_view reason);
  std::optional<CloseReason> close_reason() const;
  // Waits until the connection has ended.
  rt::Task<CloseReason> closed() const;
  PathKind path_kind() const;
  std::vector<PathInfo> paths() const;
  std::chrono::microseconds rtt() const;
  // For connections from connect_0rtt: whether 0-RTT was attempted, and (after the handshake)
  // whether the server accepted it. Streams of a rejected attempt fail with ZeroRttRejected.
  bool is_0rtt() const;
  rt::Task<bool> zero_rtt_accepted() const;
  bool operator==(const Connection& o) const { return conn_ == o.conn_; }

 private:
  friend struct detail::Core;
  friend class Endpoint;
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::ConnState> conn_;
  std::shared_ptr<detail::ConnRef> ref_;
};

struct EndpointMetrics {
  std::uint64_t actor_tick_main = 0;  // socket-loop iterations; advances while idle too
  std::uint64_t connections_opened = 0;
  std::uint64_t connections_accepted = 0;
  std::uint64_t datagrams_received = 0;
  std::uint64_t datagrams_sent = 0;
};

class Endpoint;
namespace testing {
void inject_datagram(const Endpoint& ep, const SocketAddr& from, ByteView data);
class IoHold;
IoHold hold_io(const Endpoint& ep);
}  // namespace testing

class Endpoint {
 public:
  Endpoint() = default;
  bool valid() const { return core_ != nullptr; }
  const EndpointId& id() const;
  const SecretKey& secret_key() const;
  std::vector<SocketAddr> bound_sockets() const;
  // Own id plus bound (non-wildcard) and external addresses.
  EndpointAddr current_addr() const;
  void add_external_addrs(const std::vector<SocketAddr>& addrs);
  bool is_closed() const;
  // Closes every connection and waits (bounded) for the close to reach the peers.
  rt::Task<void> close();

  // Dials exactly the direct addresses in addr; cancel by cancelling the awaiting task.
  rt::Task<std::expected<Connection, ConnectError>> connect(EndpointAddr addr, std::string alpn);
  // With a stored session ticket for addr.id, returns at once and streams carry early data;
  // without one it behaves like connect.
  rt::Task<std::expected<Connection, ConnectError>> connect_0rtt(EndpointAddr addr, std::string alpn);

  // Protocols accepted from dialers (the default is "quillmet/1").
  void set_alpns(std::vector<std::string> alpns);
  std::vector<std::string> alpns() const;
  // The next established incoming connection; nullopt once the endpoint closed.
  rt::Task<std::optional<Connection>> accept();
  bool has_session_ticket(const EndpointId& peer) const;
  EndpointMetrics metrics() const;
  bool operator==(const Endpoint& o) const { return core_ == o.core_; }

 private:
  friend class Builder;
  friend void testing::inject_datagram(const Endpoint&, const SocketAddr&, ByteView);
  friend testing::IoHold testing::hold_io(const Endpoint&);
  std::shared_ptr<detail::Core> core_;
};

class Builder {
 public:
  explicit Builder(SecretKey key) : key_(std::move(key)) {}
  Builder& alpns(std::vector<std::string> list);
  Builder& bind_addr(SocketAddr addr);
  Builder& transport_config(TransportConfig cfg);
  // Without bind addresses: 0.0.0.0:0 and [::]:0.
  Result<Endpoint, BindErrorKind> bind();

 private:
  SecretKey key_;
  std::vector<std::string> alpns_{"quillmet/1"};
  std::vector<SocketAddr> binds_;
  TransportConfig transport_;
};

inline constexpr std::string_view kDefaultAlpn = "quillmet/1";

// Accepts connections for the registered protocols and runs one handler task per connection.
class Router {
 public:
  using Handler = std::function<rt::Task<void>(Connection)>;
  class RouterBuilder {
   public:
    explicit RouterBuilder(Endpoint ep) : ep_(std::move(ep)) {}
    RouterBuilder& accept(std::string alpn, Handler handler);
    // Starts the accept loop on the current runtime.
    Router spawn();

   private:
    Endpoint ep_;
    std::vector<std::pair<std::string, Handler>> handlers_;
  };
  static RouterBuilder builder(Endpoint ep) { return RouterBuilder(std::move(ep)); }

  Router() = default;
  const Endpoint& endpoint() const;
  void shutdown();
  bool is_finished() const;
  rt::Task<void> finished() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace quillmet::quic
