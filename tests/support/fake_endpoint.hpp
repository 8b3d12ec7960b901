#pragma once
// A scripted in-process stand-in for quic::Endpoint and its handles, with the same method
// names and result types, for tests that must not open sockets. Dial outcomes are scripted per
// target (endpoint id or "ip:port" text): connect after a delay, refused, timed out, hang,
// 0-RTT accepted or rejected, and streams reset with a code. Delays use rt::sleep, so a
// ManualClock drives them.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quic/endpoint.hpp"
#include "rt/rt.hpp"

namespace quillmet::test {

struct FakeDial {
  enum class Outcome { Connect, Refused, TimedOut, Hang };
  Outcome outcome = Outcome::Connect;
  rt::Duration delay{};
  bool zero_rtt_accepted = true;
  // Streams the dialer opens are reset by the far side with this code.
  std::optional<std::uint64_t> reset_streams;
  quic::PathKind path = quic::PathKind::Direct;

  static FakeDial with(Outcome o, rt::Duration after = {}) {
    FakeDial d;
    d.outcome = o;
    d.delay = after;
    return d;
  }
};

namespace fake_detail {
struct Net;
struct Conn;
struct Pipe;
struct EndpointState;
}  // namespace fake_detail

class FakeSendStream {
 public:
  rt::Task<quic::StreamResult<void>> write_all(ByteView data);
  quic::StreamResult<void> finish();
  quic::StreamResult<void> reset(std::uint64_t code);
  rt::Task<quic::StreamResult<std::optional<std::uint64_t>>> stopped();
  std::int64_t id() const { return id_; }

 private:
  friend struct fake_detail::Conn;
  friend class FakeConnection;
  std::shared_ptr<fake_detail::Pipe> pipe_;
  std::int64_t id_ = 0;
};

class FakeRecvStream {
 public:
  rt::Task<quic::StreamResult<std::optional<Bytes>>> read(std::size_t max);
  rt::Task<quic::StreamResult<void>> read_exact(std::span<std::uint8_t> out);
  rt::Task<quic::StreamResult<Bytes>> read_to_end(std::size_t limit);
  quic::StreamResult<void> stop(std::uint64_t code);
  std::int64_t id() const { return id_; }

 private:
  friend struct fake_detail::Conn;
  friend class FakeConnection;
  std::shared_ptr<fake_detail::Pipe> pipe_;
  std::int64_t id_ = 0;
};

class FakeConnection {
 public:
  quic::EndpointId remote_id() const;
  std::uint64_t stable_id() const;
  std::string alpn() const;
  rt::Task<quic::StreamResult<std::pair<FakeSendStream, FakeRecvStream>>> open_bi();
  rt::Task<quic::StreamResult<std::pair<FakeSendStream, FakeRecvStream>>> accept_bi();
  void close(std::uint64_t code, std::string_view reason);
  std::optional<quic::CloseReason> close_reason() const;
  rt::Task<quic::CloseReason> closed() const;
  quic::PathKind path_kind() const;
  std::chrono::microseconds rtt() const { return std::chrono::microseconds(100); }
  bool is_0rtt() const;
  rt::Task<bool> zero_rtt_accepted() const;

 private:
  friend class FakeNetwork;
  std::shared_ptr<fake_detail::Conn> conn_;
  bool dialer_ = true;
};

class FakeEndpoint {
 public:
  const quic::EndpointId& id() const;
  quic::EndpointAddr current_addr() const;
  void set_alpns(std::vector<std::string> alpns);
  rt::Task<std::expected<FakeConnection, quic::ConnectError>> connect(quic::EndpointAddr addr, std::string alpn);
  rt::Task<std::expected<FakeConnection, quic::ConnectError>> connect_0rtt(quic::EndpointAddr addr, std::string alpn);
  rt::Task<std::optional<FakeConnection>> accept();
  bool is_closed() const;
  rt::Task<void> close();
  quic::EndpointMetrics metrics() const;
  // Connect attempts this endpoint made, in order (target texts).
  std::vector<std::string> dialled() const;

 private:
  friend class FakeNetwork;
  std::shared_ptr<fake_detail::Net> net_;
  std::shared_ptr<fake_detail::EndpointState> ep_;
};

class FakeNetwork {
 public:
  FakeNetwork();
  // An endpoint reachable at the given direct address (for address-keyed scripts).
  FakeEndpoint endpoint(quic::SecretKey key, std::optional<quic::SocketAddr> addr = std::nullopt);
  // Scripts dials whose target is this endpoint id (hex) or this "ip:port" text.
  void script(const std::string& target, FakeDial dial);

  // Internal: one side's handle on a fake connection.
  static FakeConnection wrap(std::shared_ptr<fake_detail::Conn> conn, bool dialer);

 private:
  std::shared_ptr<fake_detail::Net> net_;
};

}  // namespace quillmet::test
