// Endpoints that reach each other through a relay on loopback: dialing by relay only, direct
// first with the relay as fallback, inbound relay connections, and the home-relay watch.

#include <gtest/gtest.h>

#include "quic/endpoint.hpp"
#include "quic/relay/server.hpp"
#include "rt/rt.hpp"

namespace quillmet::quic {
namespace {

using namespace std::chrono_literals;
using rt::Task;

// The only ALPN the test servers accept and the clients dial with.
constexpr std::string_view kAlpn = "quillmet/sync/1";

// Port 0 takes an ephemeral port. A fixed port lets the restart test bring a relay back at the
// same address, so the endpoint's configured URL still points at it.
relay::Server start_relay(std::uint16_t port = 0) {
  relay::ServerConfig cfg;
  cfg.bind = SocketAddr::v4_loopback(port);
  auto s = relay::Server::start(std::move(cfg));
  if (!s) throw std::runtime_error(s.error().message);
  return std::move(*s);
}

// Binds on an ephemeral loopback port and throws on failure, since gtest assertions cannot return
// a value from a helper.
Endpoint bind_with(RelayMode mode) {
  auto ep = Builder(SecretKey::generate()).bind_addr(SocketAddr::v4_loopback(0)).relay_mode(std::move(mode)).bind();
  if (!ep) throw std::runtime_error(ep.error().message);
  return *ep;
}

// Waits (bounded) until the home-relay list satisfies pred; returns the list seen last.
template <class P>
Task<std::vector<RelayStatus>> wait_status(rt::watch::Receiver<std::vector<RelayStatus>> rx, P pred) {
  // borrow_and_update marks the current list as seen, so changed() waits only for a newer value.
  // The loop stops when the 10s wait elapses (!r) or changed() reports false (!*r).
  auto v = rx.borrow_and_update();
  while (!pred(v)) {
    auto r = co_await rt::timeout(10s, rx.changed());
    if (!r || !*r) break;
    v = rx.borrow_and_update();
  }
  co_return v;
}

// True only when there is exactly one home relay and it is connected.
bool attached(const std::vector<RelayStatus>& v) { return v.size() == 1 && v[0].connected; }

// Echoes every stream; records the path kind of each accepted connection.
Task<void> serve(Endpoint ep, std::shared_ptr<std::vector<PathKind>> kinds) {
  // The loop runs until accept fails. Each connection gets its own echo task, and a stream whose
  // read fails (limit 4 MiB) is skipped without a reply. kinds is shared with the test so it can
  // check which path each inbound connection arrived on.
  for (;;) {
    auto conn = co_await ep.accept();
    if (!conn) co_return;
    kinds->push_back(conn->path_kind());
    rt::spawn("echo", [](Connection c) -> Task<void> {
      for (;;) {
        auto s = co_await c.accept_bi();
        if (!s) co_return;
        auto req = co_await s->second.read_to_end(4 << 20);
        if (!req) continue;
        (void)co_await s->first.write_all(*req);
        (void)s->first.finish();
      }
    }(*conn));
  }
}

Task<std::optional<Bytes>> echo(Connection conn, Bytes body) {
  // finish() ends the request so the peer's read_to_end can return and echo it back. Any failed
  // step gives nullopt rather than a partial body.
  auto s = co_await conn.open_bi();
  if (!s) co_return std::nullopt;
  if (!co_await s->first.write_all(body)) co_return std::nullopt;
  (void)s->first.finish();
  auto r = co_await s->second.read_to_end(4 << 20);
  if (!r) co_return std::nullopt;
  co_return *r;
}

// An address no endpoint listens on: a bound UDP port that never answers.
SocketAddr dead_direct_addr() {
  static auto silent = Builder(SecretKey::generate()).bind_addr(SocketAddr::v4_loopback(0)).bind();
  (void)silent;
  return SocketAddr::v4_loopback(9);  // discard: nothing answers QUIC there
}

// The client has relay mode disabled and no direct address for the server. It can reach the server
// only through the relay URL named in the EndpointAddr.
TEST(RelayPath, EndpointsWithoutDirectAddressesTalkThroughTheRelay) {
  auto relay = start_relay();
  auto server = bind_with(RelayMode::custom(relay.url()));
  auto client = bind_with(RelayMode::disabled());
  rt::Runtime rt{2};
  rt.block_on([](Endpoint server, Endpoint client, std::string url) -> Task<void> {
    server.set_alpns({std::string(kAlpn)});
    // Dialing waits until the server is attached, so the relay already knows the server's key when
    // the client's packets arrive.
    auto status = co_await wait_status(server.home_relay_status(), attached);
    EXPECT_TRUE(attached(status));
    EXPECT_EQ(status[0].url, url);
    EXPECT_EQ(server.current_addr().relay_urls, std::vector<std::string>{url});
    auto kinds = std::make_shared<std::vector<PathKind>>();
    auto accept = rt::spawn("serve", serve(server, kinds));

    EndpointAddr only_relay(server.id());
    only_relay.relay_urls = {url};
    // rt::timeout wraps the connect result: conn fails when 10s elapse, and *conn fails when
    // connect itself fails.
    auto conn = co_await rt::timeout(10s, client.connect(only_relay, std::string(kAlpn)));
    EXPECT_TRUE(conn && *conn) << (conn && !*conn ? (*conn).error().message : "timed out");
    if (!conn || !*conn) co_return;
    auto& c = **conn;
    EXPECT_EQ(c.remote_id(), server.id());
    EXPECT_EQ(c.path_kind(), PathKind::Relay);
    auto paths = c.paths();
    EXPECT_EQ(paths.size(), 1u);
    if (!paths.empty()) {
      EXPECT_TRUE(paths[0].is_selected);
      // A relayed path reports a remote address that starts with "relay:" followed by the relay
      // URL.
      EXPECT_TRUE(paths[0].remote_addr.starts_with("relay:" + url)) << paths[0].remote_addr;
    }
    // Sizes from 5 bytes to 1 MiB; the body pattern i * 7 wraps modulo 256 so that misordered
    // bytes would be noticed.
    for (std::size_t size : {std::size_t{5}, std::size_t{1200}, std::size_t{1} << 20}) {
      Bytes body(size);
      for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 7);
      auto back = co_await echo(c, body);
      EXPECT_TRUE(back && *back == body) << size;
    }
    // Exactly one entry, since only this one connection was accepted and it came in over the
    // relay.
    EXPECT_EQ(*kinds, std::vector<PathKind>{PathKind::Relay});
    accept.abort();
    co_await client.close();
    co_await server.close();
  }(server, client, relay.url()));
}

// Both ends have the relay, and the address lists the relay plus one direct address. With a live
// direct address the connection is expected to go direct; with one that never answers, it is
// expected to fall back to the relay.
TEST(RelayPath, DirectFirstThenTheRelayAsFallback) {
  auto relay = start_relay();
  auto server = bind_with(RelayMode::custom(relay.url()));
  auto client = bind_with(RelayMode::custom(relay.url()));
  rt::Runtime rt{2};
  rt.block_on([](Endpoint server, Endpoint client, std::string url) -> Task<void> {
    server.set_alpns({std::string(kAlpn)});
    co_await wait_status(server.home_relay_status(), attached);
    auto kinds = std::make_shared<std::vector<PathKind>>();
    auto accept = rt::spawn("serve", serve(server, kinds));
    struct Case {
      bool live_direct;
      PathKind want;
    };
    for (auto [live, want] : {Case{true, PathKind::Direct}, Case{false, PathKind::Relay}}) {
      EndpointAddr a(server.id());
      a.relay_urls = {url};
      // front() is the server's first bound UDP socket, so the live case dials the server
      // directly.
      a.direct_addrs = {live ? server.bound_sockets().front() : dead_direct_addr()};
      auto conn = co_await rt::timeout(10s, client.connect(a, std::string(kAlpn)));
      EXPECT_TRUE(conn && *conn) << live;
      if (!conn || !*conn) continue;
      EXPECT_EQ((*conn)->path_kind(), want) << live;
      auto back = co_await echo(**conn, to_bytes("x"));
      EXPECT_TRUE(back && *back == to_bytes("x"));
      (*conn)->close(0, "done");
    }
    accept.abort();
    co_await client.close();
    co_await server.close();
  }(server, client, relay.url()));
}

TEST(RelayPath, HomeRelayWatchFollowsARelayRestart) {
  auto relay = start_relay();
  // The port is saved so the relay can be restarted on the same address after stop().
  auto port = relay.local_addr().port;
  auto ep = bind_with(RelayMode::custom(relay.url()));
  auto rx = ep.home_relay_status();
  rt::Runtime rt{2};
  auto down = [](const std::vector<RelayStatus>& v) { return v.size() == 1 && !v[0].connected; };
  // The same receiver is reused for all three waits: attached, then down once the relay stops,
  // then attached again after the restart.
  auto seen = rt.block_on(wait_status(rx, attached));
  EXPECT_TRUE(attached(seen));
  relay.stop();
  seen = rt.block_on(wait_status(rx, down));
  EXPECT_TRUE(down(seen));
  // Assigning replaces the stopped server with a new one on the saved port.
  relay = start_relay(port);
  seen = rt.block_on(wait_status(rx, attached));
  EXPECT_TRUE(attached(seen));
  rt.block_on([](Endpoint ep) -> Task<void> { co_await ep.close(); }(ep));
}

TEST(RelayPath, DisabledModeHasNoHomeRelayAndABadUrlIsRefused) {
  auto ep = bind_with(RelayMode::disabled());
  // In disabled mode the status list and the advertised relay URLs are both empty right after
  // bind.
  EXPECT_TRUE(ep.home_relay_status().borrow().empty());
  EXPECT_TRUE(ep.current_addr().relay_urls.empty());
  auto dflt = bind_with(RelayMode::default_relays());
  // default_relays gives one status entry per default URL as soon as the endpoint is bound.
  EXPECT_EQ(dflt.home_relay_status().borrow().size(), default_relay_urls().size());
  // A URL with a scheme the relay client does not accept makes bind fail with InvalidAddr.
  auto bad = Builder(SecretKey::generate()).relay_mode(RelayMode::custom("ftp://x")).bind();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, BindErrorKind::InvalidAddr);
}

}  // namespace
}  // namespace quillmet::quic

namespace quillmet::quic {
namespace {

TEST(RelayPath, RelayStartedConnectionMovesToDirectWhenAddressesAreAdded) {
  auto relay = start_relay();
  auto server = bind_with(RelayMode::custom(relay.url()));
  auto client = bind_with(RelayMode::custom(relay.url()));
  rt::Runtime rt{2};
  rt.block_on([](Endpoint server, Endpoint client, std::string url) -> Task<void> {
    server.set_alpns({std::string(kAlpn)});
    co_await wait_status(server.home_relay_status(), attached);
    // The accept task stores the server-side connection here so the test can later check that the
    // server side also moved to the direct path.
    auto accepted = std::make_shared<std::optional<Connection>>();
    auto acc = rt::spawn("accept", [](Endpoint ep, std::shared_ptr<std::optional<Connection>> out) -> Task<void> {
      auto c = co_await ep.accept();
      if (!c) co_return;
      *out = *c;
      for (;;) {
        auto s = co_await c->accept_bi();
        if (!s) co_return;
        auto req = co_await s->second.read_to_end(1 << 20);
        if (!req) continue;
        (void)co_await s->first.write_all(*req);
        (void)s->first.finish();
      }
    }(server, accepted));
    EndpointAddr a(server.id());
    a.relay_urls = {url};
    // Only the relay URL is given, so the connection must start on the relay path.
    auto conn = co_await rt::timeout(10s, client.connect(a, std::string(kAlpn)));
    EXPECT_TRUE(conn && *conn);
    if (!conn || !*conn) co_return;
    auto& c = **conn;
    EXPECT_EQ(c.path_kind(), PathKind::Relay);
    EXPECT_TRUE(co_await echo(c, to_bytes("before")));

    // After the server's bound sockets are added, up to 200 echo-and-sleep rounds, at least about
    // 2s in total, give the connection a chance to switch paths.
    c.add_direct_addrs(server.bound_sockets());
    // Bounded: each exchange lets the stack probe and switch.
    for (int i = 0; i < 200 && c.path_kind() != PathKind::Direct; ++i) {
      (void)co_await echo(c, to_bytes("probe"));
      co_await rt::sleep(10ms);
    }
    EXPECT_EQ(c.path_kind(), PathKind::Direct);
    auto paths = c.paths();
    // After the move both paths are listed: the selected direct one first, then the relay path,
    // which is kept but not selected.
    EXPECT_EQ(paths.size(), 2u);
    if (paths.size() == 2) {
      EXPECT_TRUE(paths[0].is_selected);
      EXPECT_EQ(paths[0].kind, PathKind::Direct);
      EXPECT_EQ(paths[1].kind, PathKind::Relay);
      EXPECT_FALSE(paths[1].is_selected);
    }
    // A 200,000-byte echo checks that the direct path carries bulk data, not just probes.
    auto back = co_await echo(c, Bytes(200'000, 3));
    EXPECT_TRUE(back && back->size() == 200'000);
    // The accepting side follows the move.
    for (int i = 0; i < 200 && *accepted && (*accepted)->path_kind() != PathKind::Direct; ++i) {
      (void)co_await echo(c, to_bytes("probe"));
      co_await rt::sleep(10ms);
    }
    EXPECT_TRUE(*accepted && (*accepted)->path_kind() == PathKind::Direct);
    acc.abort();
    co_await client.close();
    co_await server.close();
  }(server, client, relay.url()));
}

}  // namespace
}  // namespace quillmet::quic
