// Real endpoints on loopback: handshake and pinning, streams, codes, limits, timeouts, 0-RTT.

#include "quic/endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quic/testing.hpp"
#include "rt/rt.hpp"

namespace quillmet::quic {
namespace {

using namespace std::chrono_literals;
using rt::Task;

// The ALPN every endpoint and router in these tests agrees on. A connection naming any other ALPN
// fails the handshake, as the wrong-ALPN case shows.
constexpr std::string_view kSync = "quillmet/sync/1";
// The application code used for resets, stops and closes. Each test that sends it checks that it
// arrives unchanged.
constexpr std::uint64_t kAppCode = 0x0C1B0501;

// Binds an endpoint on the given address with its own key, or with a supplied one so a rebuilt
// server keeps its identity. A bind failure throws, which ends the test instead of running it on a
// missing endpoint.
Endpoint bind_on(SocketAddr addr, TransportConfig cfg = {}, std::optional<SecretKey> key = std::nullopt) {
  auto ep = Builder(key ? *key : SecretKey::generate()).bind_addr(addr).transport_config(cfg).bind();
  if (!ep) throw std::runtime_error(ep.error().message);
  return *ep;
}

// The address includes the endpoint's id, so a dial through it pins the server's key.
EndpointAddr addr_of(const Endpoint& ep) { return ep.current_addr(); }

// Reads the whole request and answers with "echo:" + request.
Task<void> echo_handler(Connection conn) {
  // Serves streams until accept_bi fails, which is how the handler ends once the connection
  // closes.
  for (;;) {
    auto s = co_await conn.accept_bi();
    if (!s) co_return;
    // The whole request is read, up to 1 MiB, before answering. A failed read skips that stream
    // and waits for the next one.
    auto req = co_await s->second.read_to_end(1 << 20);
    if (!req) continue;
    Bytes resp = to_bytes("echo:");
    resp.insert(resp.end(), req->begin(), req->end());
    (void)co_await s->first.write_all(resp);
    (void)s->first.finish();
  }
}

// Returns the first error from opening, writing or finishing the stream. Finishing is needed
// because the echo handler reads to the end before it replies.
Task<std::expected<Bytes, StreamError>> request(Connection conn, std::string body) {
  auto s = co_await conn.open_bi();
  if (!s) co_return std::unexpected(s.error());
  auto w = co_await s->first.write_all(as_bytes(body));
  if (!w) co_return std::unexpected(w.error());
  if (auto f = s->first.finish(); !f) co_return std::unexpected(f.error());
  co_return co_await s->second.read_to_end(1 << 20);
}

class Loopback : public ::testing::TestWithParam<bool> {
 protected:
  // False binds the IPv4 loopback and true the IPv6 one, both on port 0, so each endpoint gets a
  // port the system picks.
  SocketAddr local() const { return GetParam() ? SocketAddr::v6_loopback(0) : SocketAddr::v4_loopback(0); }
  rt::Runtime rt{2};
};

TEST_P(Loopback, PinnedHandshakeAndRequestResponse) {
  auto server = bind_on(local());
  auto client = bind_on(local());
  // The endpoints are passed as coroutine parameters, so the coroutine frame holds its own copies
  // for as long as it runs.
  rt.block_on([](Endpoint server, Endpoint client) -> Task<void> {
    auto router = Router::builder(server).accept(std::string(kSync), echo_handler).spawn();
    auto conn = co_await client.connect(addr_of(server), std::string(kSync));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
    if (!conn) co_return;
    EXPECT_EQ(conn->remote_id(), server.id());
    EXPECT_EQ(conn->alpn(), kSync);
    EXPECT_EQ(conn->path_kind(), PathKind::Direct);
    auto resp = co_await request(*conn, "ping");
    EXPECT_TRUE(resp);
    if (resp) EXPECT_EQ(std::string(as_chars(*resp)), "echo:ping");
    // A completed request-response exchange must leave a measured round-trip time above zero.
    EXPECT_GT(conn->rtt().count(), 0);
    // The server learnt the client's key.
    auto paths = conn->paths();
    // A single path is expected, since the two endpoints only reach each other over loopback.
    EXPECT_EQ(paths.size(), 1u);
    router.shutdown();
    co_await client.close();
    co_await server.close();
  }(server, client));
}

TEST_P(Loopback, ServerSeesClientKeyAsRemoteId) {
  auto server = bind_on(local());
  auto client = bind_on(local());
  rt.block_on([](Endpoint server, Endpoint client) -> Task<void> {
    server.set_alpns({std::string(kSync)});
    // The dial runs as a separate task so the server's accept can proceed at the same time.
    // Awaiting the dial first would wait on the handshake before accept ran.
    auto dial = rt::spawn("dial", client.connect(addr_of(server), std::string(kSync)));
    // server.accept() goes around any router and returns the raw incoming connection within 10 s.
    // The outer check is the timeout and the inner one the accept result.
    auto in = co_await rt::timeout(10s, server.accept());
    EXPECT_TRUE(in && in->has_value());
    if (in && *in) EXPECT_EQ((*in)->remote_id(), client.id());
    auto out = co_await dial.join();
    EXPECT_TRUE(out && *out);
    co_await client.close();
    co_await server.close();
  }(server, client));
}

TEST_P(Loopback, HandshakeFailures) {
  auto server = bind_on(local());
  auto client = bind_on(local());
  rt.block_on([](Endpoint server, Endpoint client) -> Task<void> {
    auto router = Router::builder(server).accept(std::string(kSync), echo_handler).spawn();
    struct Case {
      const char* name;
      EndpointAddr addr;
      std::string alpn;
      // A code of 0x100 plus a TLS alert is the QUIC form of a TLS failure. 42 is the
      // bad-certificate alert and 120 the no-application-protocol alert.
      std::uint64_t code;  // 0x100 + TLS alert
    };
    EndpointAddr wrong_key = addr_of(server);
    // Keeps the server's real address but pins a key the server does not hold, so the certificate
    // check fails.
    wrong_key.id = SecretKey::generate().public_key();
    std::vector<Case> cases = {
        {"wrong key", wrong_key, std::string(kSync), 0x100 + 42},
        {"wrong alpn", addr_of(server), "quillmet/other/1", 0x100 + 120},
    };
    for (auto& c : cases) {
      // The outer result tells a timeout from a completed dial; only a completed dial is then
      // checked for the handshake error.
      auto conn = co_await rt::timeout(5s, client.connect(c.addr, c.alpn));
      EXPECT_TRUE(conn.has_value()) << c.name << ": timed out";
      if (!conn) continue;
      EXPECT_FALSE(conn->has_value()) << c.name;
      if (*conn) continue;
      EXPECT_EQ(conn->error().kind, ConnectErrorKind::Handshake) << c.name << ": " << conn->error().message;
      // The close details are only compared when the error carries them.
      if (conn->error().close) EXPECT_EQ(conn->error().close->code, c.code) << c.name << ": " << conn->error().message;
    }
    // The right key still works afterwards.
    auto ok = co_await client.connect(addr_of(server), std::string(kSync));
    EXPECT_TRUE(ok);
    router.shutdown();
    co_await client.close();
    co_await server.close();
  }(server, client));
}

// Runs every Loopback test once per address family and names each run after that family.
INSTANTIATE_TEST_SUITE_P(Families, Loopback, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

// The server and client endpoints with one established connection seen from each side.
struct Pair {
  Endpoint server, client;
  Connection sconn, cconn;
};

// Short idle timeouts also bound the handshake, which a loaded machine can overrun: retry.
Task<Pair> connected_pair(TransportConfig scfg = {}, TransportConfig ccfg = {}) {
  // Each attempt builds fresh endpoints. A failed attempt closes both before retrying, and the
  // third failure throws.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Pair p;
    p.server = bind_on(SocketAddr::v4_loopback(0), scfg);
    p.client = bind_on(SocketAddr::v4_loopback(0), ccfg);
    p.server.set_alpns({std::string(kSync)});
    // Both the dial and the accept are bounded by 5 s, so a stalled handshake leads to a retry
    // rather than a hang.
    auto out = co_await rt::timeout(5s, p.client.connect(addr_of(p.server), std::string(kSync)));
    auto in = co_await rt::timeout(5s, p.server.accept());
    if (out && *out && in && *in) {
      p.sconn = **in;
      p.cconn = **out;
      co_return p;
    }
    co_await p.client.close();
    co_await p.server.close();
  }
  throw std::runtime_error("connect failed");
}

class Streams : public ::testing::Test {
 protected:
  rt::Runtime rt{2};
};

TEST_F(Streams, ResetAndStopCodesPassThroughUnchanged) {
  rt.block_on([]() -> Task<void> {
    auto p = co_await connected_pair();
    // Reset: the reader sees the writer's code.
    {
      auto s = co_await p.cconn.open_bi();
      EXPECT_TRUE(s);
      (void)co_await s->first.write_all(to_bytes("partial"));
      auto in = co_await p.sconn.accept_bi();
      EXPECT_TRUE(in);
      EXPECT_TRUE(s->first.reset(kAppCode));
      StreamResult<std::optional<Bytes>> r;
      do {
        r = co_await in->second.read(1024);
      } while (r && *r);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().kind, StreamError::Kind::Reset);
        EXPECT_EQ(r.error().code, kAppCode);
      }
    }
    // Stop: the writer sees the reader's code.
    {
      auto s = co_await p.cconn.open_bi();
      (void)co_await s->first.write_all(to_bytes("x"));
      auto in = co_await p.sconn.accept_bi();
      EXPECT_TRUE(in);
      // The server stops reading with the code and finishes its own send half, so the client's
      // send half is the only one left open.
      EXPECT_TRUE(in->second.stop(kAppCode));
      (void)in->first.finish();
      // stopped() gives the peer's stop code when it was stopped. When the stream was finished and
      // fully acknowledged, it gives an empty optional instead, as the third block checks.
      auto st = co_await s->first.stopped();
      EXPECT_TRUE(st);
      if (st) EXPECT_EQ(*st, std::optional<std::uint64_t>(kAppCode));
      // Writing after a stop fails with the same code instead of dropping the data.
      auto w = co_await s->first.write_all(to_bytes("more"));
      EXPECT_FALSE(w);
      if (!w) {
        EXPECT_EQ(w.error().kind, StreamError::Kind::Stopped);
        EXPECT_EQ(w.error().code, kAppCode);
      }
    }
    // A finished stream resolves stopped() once everything is acknowledged.
    {
      auto s = co_await p.cconn.open_bi();
      (void)co_await s->first.write_all(to_bytes("done"));
      (void)s->first.finish();
      auto in = co_await p.sconn.accept_bi();
      auto body = co_await in->second.read_to_end(100);
      EXPECT_TRUE(body);
      auto st = co_await s->first.stopped();
      EXPECT_TRUE(st && !*st);
      // A second finish on an already finished stream reports failure.
      EXPECT_FALSE(s->first.finish());  // already finished
    }
    co_await p.client.close();
    co_await p.server.close();
  }());
}

TEST_F(Streams, ReadHelpersReportEarlyEndAndLimits) {
  rt.block_on([]() -> Task<void> {
    auto p = co_await connected_pair();
    auto s = co_await p.cconn.open_bi();
    (void)co_await s->first.write_all(to_bytes("abc"));
    (void)s->first.finish();
    auto in = co_await p.sconn.accept_bi();
    std::array<std::uint8_t, 5> buf{};
    // Asks for five bytes when the writer finished after three, which fails as FinishedEarly.
    auto r = co_await in->second.read_exact(buf);
    EXPECT_FALSE(r);
    if (!r) EXPECT_EQ(r.error().kind, StreamError::Kind::FinishedEarly);

    auto s2 = co_await p.cconn.open_bi();
    (void)co_await s2->first.write_all(Bytes(1000, 1));
    (void)s2->first.finish();
    auto in2 = co_await p.sconn.accept_bi();
    // 1000 bytes exceed the 999-byte limit by one, so read_to_end fails with TooLong.
    auto all = co_await in2->second.read_to_end(999);
    EXPECT_FALSE(all);
    if (!all) EXPECT_EQ(all.error().kind, StreamError::Kind::TooLong);
    co_await p.client.close();
    co_await p.server.close();
  }());
}

TEST_F(Streams, CloseCodeAndReasonReachThePeer) {
  rt.block_on([]() -> Task<void> {
    auto p = co_await connected_pair();
    // The accept is started before the close, so it is already waiting when the connection goes
    // away.
    auto pending = p.sconn.accept_bi();
    p.cconn.close(kAppCode, "bye");
    // The peer receives the client's code and reason under the ApplicationClosed kind.
    auto why = co_await p.sconn.closed();
    EXPECT_EQ(why.kind, CloseReason::Kind::ApplicationClosed);
    EXPECT_EQ(why.code, kAppCode);
    EXPECT_EQ(why.reason, "bye");
    auto r = co_await std::move(pending);
    EXPECT_FALSE(r);
    if (!r) EXPECT_EQ(r.error().kind, StreamError::Kind::ConnectionLost);
    auto mine = co_await p.cconn.closed();
    // The closing side instead sees LocallyClosed, and it can open no new streams afterwards.
    EXPECT_EQ(mine.kind, CloseReason::Kind::LocallyClosed);
    auto again = co_await p.cconn.open_bi();
    EXPECT_FALSE(again);
    co_await p.client.close();
    co_await p.server.close();
    EXPECT_TRUE(p.server.is_closed());
  }());
}

TEST_F(Streams, HundredConcurrentStreamsOverALowerStreamLimit) {
  TransportConfig cfg;
  // Caps each side at 10 open bidirectional streams while 100 requests run at once. Requests
  // beyond the cap must wait for earlier streams to end instead of failing.
  cfg.max_concurrent_bidi_streams = 10;
  rt.block_on([](TransportConfig cfg) -> Task<void> {
    auto server = bind_on(SocketAddr::v4_loopback(0), cfg);
    auto client = bind_on(SocketAddr::v4_loopback(0), cfg);
    auto router = Router::builder(server).accept(std::string(kSync), echo_handler).spawn();
    auto conn = co_await client.connect(addr_of(server), std::string(kSync));
    EXPECT_TRUE(conn);
    rt::JoinSet<bool> set;
    for (int i = 0; i < 100; ++i) {
      set.spawn(fmt::format("req-{}", i), [](Connection c, int i) -> Task<bool> {
        auto r = co_await request(c, std::to_string(i));
        co_return r && std::string(as_chars(*r)) == "echo:" + std::to_string(i);
      }(*conn, i));
    }
    int ok = 0;
    // join_next yields each finished task until the set is empty. A request counts only if its
    // task completed and its reply matched its own number.
    while (auto r = co_await set.join_next()) {
      if (*r && **r) ++ok;
    }
    EXPECT_EQ(ok, 100);
    router.shutdown();
    co_await client.close();
    co_await server.close();
  }(cfg));
}

TEST_F(Streams, LargeTransferWithBackPressure) {
  TransportConfig cfg;
  // Both windows are far below the 3 MiB payload, so the transfer stalls until the reader drains
  // data and the windows reopen.
  cfg.stream_receive_window = 64 * 1024;
  cfg.receive_window = 128 * 1024;
  rt.block_on([](TransportConfig cfg) -> Task<void> {
    auto p = co_await connected_pair(cfg, cfg);
    Bytes data(3 * 1024 * 1024);
    // Multiplying the index by 31 makes the bytes vary, so a misplaced or repeated chunk fails the
    // comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
    auto s = co_await p.cconn.open_bi();
    // The writer runs as its own task because write_all cannot finish until the reader below takes
    // data out of the small windows.
    auto writer = rt::spawn("writer", [](SendStream s, Bytes data) -> Task<bool> {
      auto w = co_await s.write_all(data);
      co_return w && s.finish();
    }(s->first, data));
    auto in = co_await p.sconn.accept_bi();
    auto got = co_await in->second.read_to_end(8 * 1024 * 1024);
    EXPECT_TRUE(got);
    if (got) EXPECT_TRUE(*got == data);
    auto w = co_await writer.join();
    EXPECT_TRUE(w && *w);
    co_await p.client.close();
    co_await p.server.close();
  }(cfg));
}

TEST(Liveness, IdleTimeoutClosesAndKeepAliveHoldsOpen) {
  rt::Runtime rt(2);
  rt.block_on([]() -> Task<void> {
    TransportConfig idle;
    // Both pairs share a 300 ms idle timeout, but only the client of the second pair sends
    // keep-alives every 100 ms.
    idle.max_idle_timeout = 300ms;
    TransportConfig kept = idle;
    kept.keep_alive_interval = 100ms;
    auto without = co_await connected_pair(idle, idle);
    auto with = co_await connected_pair(idle, kept);
    // Without traffic, the first connection closes with TimedOut, which must happen within 3 s.
    auto why = co_await rt::timeout(3s, without.cconn.closed());
    EXPECT_TRUE(why);
    if (why) EXPECT_EQ(why->kind, CloseReason::Kind::TimedOut);
    // Three idle periods later the kept-alive connection still works.
    co_await rt::sleep(900ms);
    EXPECT_FALSE(with.cconn.close_reason().has_value());
    auto s = co_await with.cconn.open_bi();
    EXPECT_TRUE(s);
    // Counts passes of the client endpoint's main loop, which must have run while the connection
    // stayed alive.
    auto tick = with.client.metrics().actor_tick_main;
    EXPECT_GT(tick, 0u);
    for (auto* p : {&without, &with}) {
      co_await p->client.close();
      co_await p->server.close();
    }
  }());
}

// Sends one request on a stream opened while the server cannot answer yet, so the request
// really travels as early data.
Task<std::expected<Bytes, StreamError>> early_request(Endpoint client, Endpoint server, Connection* out) {
  // Without a ticket the dial would wait for the held server.
  if (!client.has_session_ticket(server.id())) throw std::runtime_error("no session ticket");
  // The server's I/O is held, so it cannot reply and the request written next has to go out as
  // early data.
  auto hold = testing::hold_io(server);
  auto conn = co_await client.connect_0rtt(addr_of(server), std::string(kSync));
  if (!conn) throw std::runtime_error(conn.error().message);
  *out = *conn;
  auto s = co_await conn->open_bi();
  if (!s) co_return std::unexpected(s.error());
  (void)co_await s->first.write_all(to_bytes("early"));
  (void)s->first.finish();
  // Released only after the request is written and finished, so the server first sees it as early
  // data.
  hold.release();
  // Returns the reply, or the stream error when the server rejected the early data.
  co_return co_await s->second.read_to_end(1 << 20);
}

Task<void> wait_for_ticket(const Endpoint& client, const EndpointId& peer) {
  // Polls for up to 200 rounds of 10 ms and returns either way; callers check for the ticket
  // afterwards.
  for (int i = 0; i < 200 && !client.has_session_ticket(peer); ++i) co_await rt::sleep(10ms);
}

TEST(ZeroRtt, AcceptedOnResumeAndRejectedByARebuiltServer) {
  rt::Runtime rt(2);
  rt.block_on([]() -> Task<void> {
    // Keeping the key lets the rebuilt server below present the same identity the client pins.
    auto skey = SecretKey::generate();
    auto server = bind_on(SocketAddr::v4_loopback(0), {}, skey);
    auto client = bind_on(SocketAddr::v4_loopback(0));
    auto router = Router::builder(server).accept(std::string(kSync), echo_handler).spawn();
    auto first = co_await client.connect(addr_of(server), std::string(kSync));
    EXPECT_TRUE(first);
    // A full exchange on the first connection lets the server issue the session ticket that the
    // 0-RTT dials need.
    EXPECT_TRUE(co_await request(*first, "one"));
    co_await wait_for_ticket(client, server.id());
    EXPECT_TRUE(client.has_session_ticket(server.id()));

    Connection second;
    auto resp = co_await early_request(client, server, &second);
    EXPECT_TRUE(second.is_0rtt());
    EXPECT_TRUE(resp);
    if (resp) EXPECT_EQ(std::string(as_chars(*resp)), "echo:early");
    EXPECT_TRUE(co_await second.zero_rtt_accepted());
    EXPECT_EQ(second.remote_id(), server.id());

    // A rebuilt server with the same identity has a new ticket key: early data is refused, the
    // early stream fails distinctly and the same request goes through afterwards.
    co_await wait_for_ticket(client, server.id());
    EXPECT_TRUE(client.has_session_ticket(server.id()));
    auto addr = addr_of(server);
    router.shutdown();
    co_await server.close();
    // Rebinds on the exact address the closed server used, so the client dials the same place with
    // the same pinned key.
    auto rebuilt = bind_on(addr.direct_addrs[0], {}, skey);
    auto router2 = Router::builder(rebuilt).accept(std::string(kSync), echo_handler).spawn();
    Connection third;
    auto early = co_await early_request(client, rebuilt, &third);
    EXPECT_TRUE(third.is_0rtt());
    EXPECT_FALSE(early.has_value());
    if (!early) EXPECT_EQ(early.error().kind, StreamError::Kind::ZeroRttRejected);
    // The rejected early stream fails with ZeroRttRejected, while the connection itself stays
    // usable for a new request.
    EXPECT_FALSE(co_await third.zero_rtt_accepted());
    auto again = co_await request(third, "early");
    EXPECT_TRUE(again);
    if (again) EXPECT_EQ(std::string(as_chars(*again)), "echo:early");
    router2.shutdown();
    co_await client.close();
    co_await rebuilt.close();
  }());
}

}  // namespace
}  // namespace quillmet::quic

namespace quillmet::quic {
namespace {

// Junk datagrams from anyone (empty ones included) leave a live endpoint working.
TEST(Robustness, JunkDatagramsAreIgnored) {
  rt::Runtime rt(2);
  auto server = bind_on(SocketAddr::v4_loopback(0));
  auto client = bind_on(SocketAddr::v4_loopback(0));
  // A raw UDP socket sends datagrams straight to the server's port, outside any QUIC exchange.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.bound_sockets()[0].port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An empty datagram, a single byte, 1200 bytes of 0xc0 and 30 bytes of 0xff are all sent before
  // the runtime starts serving the endpoint.
  std::vector<Bytes> junk = {Bytes{}, Bytes{0x40}, Bytes(1200, 0xc0), Bytes(30, 0xff)};
  for (auto& j : junk) {
    ::sendto(fd, j.data(), j.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
  rt.block_on([](Endpoint server, Endpoint client) -> Task<void> {
    auto router = Router::builder(server).accept(std::string(kSync), echo_handler).spawn();
    auto conn = co_await client.connect(addr_of(server), std::string(kSync));
    EXPECT_TRUE(conn);
    // The server must still complete a handshake and answer once the junk has arrived.
    if (conn) EXPECT_TRUE(co_await request(*conn, "still here"));
    router.shutdown();
    co_await client.close();
    co_await server.close();
  }(server, client));
}

}  // namespace
}  // namespace quillmet::quic

namespace quillmet::quic {
namespace {

// Answers the first stream with the handler's name, then keeps the connection until it closes, so
// each handler's replies show which router served them.
Task<void> named_handler(std::string name, Connection conn) {
  auto s = co_await conn.accept_bi();
  if (!s) co_return;
  (void)co_await s->second.read_to_end(100);
  (void)co_await s->first.write_all(as_bytes(name));
  (void)s->first.finish();
  (void)co_await conn.closed();
}

// A replaced router stops serving; the new one takes over on the same endpoint, and a router
// whose loop died is visible as finished.
TEST(RouterLifecycle, ReplacedOnTheSameEndpoint) {
  rt::Runtime rt(2);
  auto server = bind_on(SocketAddr::v4_loopback(0));
  auto client = bind_on(SocketAddr::v4_loopback(0));
  rt.block_on([](Endpoint server, Endpoint client) -> Task<void> {
    // Builds a connection handler bound to a fixed name, so each router's replies identify it.
    auto h = [](std::string n) { return [n](Connection c) { return named_handler(n, std::move(c)); }; };
    auto first = Router::builder(server).accept(std::string(kSync), h("first")).spawn();
    auto c1 = co_await client.connect(addr_of(server), std::string(kSync));
    auto r1 = co_await request(*c1, "");
    EXPECT_TRUE(r1 && std::string(as_chars(*r1)) == "first");
    // Assigning a new router to the same handle replaces the first one. The next connection is
    // then answered as "second".
    first = Router::builder(server).accept(std::string(kSync), h("second")).spawn();
    auto c2 = co_await client.connect(addr_of(server), std::string(kSync));
    auto r2 = co_await request(*c2, "");
    EXPECT_TRUE(r2 && std::string(as_chars(*r2)) == "second");
    // The current router keeps running while its endpoint is open and is reported finished once
    // the endpoint has closed.
    EXPECT_FALSE(first.is_finished());
    co_await server.close();
    co_await first.finished();
    EXPECT_TRUE(first.is_finished());
    co_await client.close();
  }(server, client));
}

}  // namespace
}  // namespace quillmet::quic

namespace quillmet::quic {
namespace {

// A dial used only as a probe must not leave a connection behind once its handle is gone.
TEST(ConnectionLifetime, DroppingTheLastHandleClosesTheConnection) {
  rt::Runtime rt(2);
  rt.block_on([]() -> Task<void> {
    TransportConfig kept;
    kept.keep_alive_interval = 100ms;
    auto p = co_await connected_pair(kept, kept);
    auto s = co_await p.cconn.open_bi();
    EXPECT_TRUE(s);
    // Drops the client's only connection handle, while the stream opened above still refers to the
    // connection.
    p.cconn = Connection{};
    // The stream still holds the connection.
    co_await rt::sleep(50ms);
    EXPECT_FALSE(p.sconn.close_reason().has_value());
    // Replacing the stream result drops the last reference to the connection. The server then sees
    // an ApplicationClosed close with code 0.
    s = std::unexpected(StreamError{});
    auto why = co_await rt::timeout(2s, p.sconn.closed());
    EXPECT_TRUE(why);
    if (why) {
      EXPECT_EQ(why->kind, CloseReason::Kind::ApplicationClosed);
      EXPECT_EQ(why->code, 0u);
    }
    co_await p.client.close();
    co_await p.server.close();
  }());
}

}  // namespace
}  // namespace quillmet::quic

namespace quillmet::quic {
namespace {

// Every given address is tried: a dead one first does not hold up a live one.
TEST(Dialing, RacesTheGivenAddresses) {
  rt::Runtime rt(2);
  auto server = bind_on(SocketAddr::v4_loopback(0));
  auto client = bind_on(SocketAddr::v4_loopback(0));
  // This endpoint answers dials but holds another key, so a handshake with it fails the pin on the
  // server's id.
  auto dead = bind_on(SocketAddr::v4_loopback(0));  // answers, but with another identity
  rt.block_on([](Endpoint server, Endpoint client, Endpoint dead) -> Task<void> {
    server.set_alpns({std::string(kSync)});
    EndpointAddr addr(server.id());
    // Lists the wrong-identity endpoint first, then an IPv6 port the client has no socket for,
    // then the real server. The dial succeeds only if all addresses are tried.
    addr.direct_addrs = {dead.bound_sockets()[0], SocketAddr::v6_loopback(1), server.bound_sockets()[0]};
    auto accepted = rt::spawn("accept", server.accept());
    auto conn = co_await rt::timeout(3s, client.connect(addr, std::string(kSync)));
    EXPECT_TRUE(conn && *conn);
    // The path that won must be the one to the real server's socket.
    if (conn && *conn) EXPECT_EQ((*conn)->paths()[0].remote_addr, "ip:" + server.bound_sockets()[0].to_string());
    if (conn && *conn) (void)co_await accepted.join();
    // Aborting the accept task covers the case where the dial failed and the accept is still
    // pending.
    accepted.abort();
    EndpointAddr none(server.id());
    // The client is bound only to IPv4, so an IPv6-only address list leaves nothing it can send
    // to, and the dial fails with NoAddress.
    none.direct_addrs = {SocketAddr::v6_loopback(5)};  // no IPv6 socket on the client
    auto r = co_await client.connect(none, std::string(kSync));
    EXPECT_FALSE(r);
    if (!r) EXPECT_EQ(r.error().kind, ConnectErrorKind::NoAddress);
    co_await client.close();
    co_await server.close();
    co_await dead.close();
  }(server, client, dead));
}

}  // namespace
}  // namespace quillmet::quic

namespace quillmet::quic {
namespace {

// The default binding (wildcard IPv4 and IPv6 sockets) dials and answers over both loopbacks.
TEST(DefaultBind, WildcardSocketsServeBothFamilies) {
  rt::Runtime rt(2);
  // Without bind_addr, the builder binds wildcard sockets, which is why two bound sockets are
  // expected.
  auto server = Builder(SecretKey::generate()).bind();
  auto client = Builder(SecretKey::generate()).bind();
  ASSERT_TRUE(server && client);
  ASSERT_EQ(server->bound_sockets().size(), 2u);
  // Wildcard binds give no concrete address to publish, so current_addr lists no direct addresses
  // and the dials below build their own.
  EXPECT_TRUE(server->current_addr().direct_addrs.empty());  // wildcards are not addresses
  rt.block_on([](Endpoint server, Endpoint client) -> Task<void> {
    auto router = Router::builder(server).accept(std::string(kSync), echo_handler).spawn();
    for (auto& bound : server.bound_sockets()) {
      // Dials the loopback of each socket's family on that socket's port, so each wildcard socket
      // is reached directly.
      auto to = bound.v6 ? SocketAddr::v6_loopback(bound.port) : SocketAddr::v4_loopback(bound.port);
      EndpointAddr addr(server.id());
      addr.direct_addrs = {to};
      auto conn = co_await rt::timeout(3s, client.connect(addr, std::string(kSync)));
      EXPECT_TRUE(conn && *conn) << to.to_string();
      if (conn && *conn) EXPECT_TRUE(co_await request(**conn, to.to_string())) << to.to_string();
    }
    router.shutdown();
    co_await client.close();
    co_await server.close();
  }(*server, *client));
}

}  // namespace
}  // namespace quillmet::quic
