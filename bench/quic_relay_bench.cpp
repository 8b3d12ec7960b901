// Throughput through a loopback relay against the direct path, measured in the same run: one
// 64 MiB stream per path and iteration; the counter relay_vs_direct is the ratio of the two.

#include <benchmark/benchmark.h>

#include "quic/endpoint.hpp"
#include "quic/relay/server.hpp"
#include "rt/rt.hpp"

namespace {

using namespace quillmet;
using namespace std::chrono_literals;
using rt::Task;

// Sent as 64 writes of 1 MiB per path per iteration.
constexpr std::size_t kBulk = 64u * 1024 * 1024;
constexpr std::string_view kAlpn = "quillmet/bench/1";

const Bytes& chunk() {
  static Bytes b(1024 * 1024, 0x5a);
  return b;
}

// Streams on a connection are drained one after another, and each gets "ok" once its sender
// finishes.
Task<void> sink(quic::Connection conn) {
  for (;;) {
    auto s = co_await conn.accept_bi();
    if (!s) co_return;
    for (;;) {
      auto r = co_await s->second.read(1024 * 1024);
      if (!r || !*r) break;
    }
    (void)co_await s->first.write_all(to_bytes("ok"));
    (void)s->first.finish();
  }
}

Task<bool> push(quic::Connection conn, std::size_t bytes) {
  auto s = co_await conn.open_bi();
  if (!s) co_return false;
  for (std::size_t left = bytes; left > 0;) {
    std::size_t n = std::min(left, chunk().size());
    if (!co_await s->first.write_all(ByteView(chunk().data(), n))) co_return false;
    left -= n;
  }
  if (!s->first.finish()) co_return false;
  // "ok" fits easily within the 16-byte limit.
  co_return (co_await s->second.read_to_end(16)).has_value();
}

void BM_RelayVersusDirect64MiB(benchmark::State& state) {
  quic::relay::Server relay;
  {
    quic::relay::ServerConfig rc;
    rc.bind = quic::SocketAddr::v4_loopback(0);
    rc.max_queued_bytes = 8 * 1024 * 1024;
    auto r = quic::relay::Server::start(rc);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    // The started server is moved out so rc and r can end with the block.
    relay = std::move(*r);
  }
  quic::TransportConfig cfg;
  cfg.stream_receive_window = 16 * 1024 * 1024;
  cfg.receive_window = 32 * 1024 * 1024;
  auto make = [&](quic::RelayMode m) {
    return *quic::Builder(quic::SecretKey::generate())
                .bind_addr(quic::SocketAddr::v4_loopback(0))
                .transport_config(cfg)
                .relay_mode(std::move(m))
                .bind();
  };
  // Both endpoints use the local relay as their home relay.
  auto server = make(quic::RelayMode::custom(relay.url()));
  auto client = make(quic::RelayMode::custom(relay.url()));
  server.set_alpns({std::string(kAlpn)});
  rt::Runtime rt{2};
  quic::Connection direct, relayed;
  quic::Router router;
  bool ok = rt.block_on([](quic::Endpoint server, quic::Endpoint client, std::string url, quic::Connection* d,
                           quic::Connection* r, quic::Router* router) -> Task<bool> {
    auto rx = server.home_relay_status();
    // Waits up to 100 × 20 ms = 2 s for exactly one connected home relay, then goes on either way.
    for (int i = 0; i < 100 && !(rx.borrow().size() == 1 && rx.borrow()[0].connected); ++i) co_await rt::sleep(20ms);
    *router = quic::Router::builder(server).accept(std::string(kAlpn), sink).spawn();
    // The direct address lists only bound sockets and the relayed one only the relay URL, so each
    // connection has a single route.
    quic::EndpointAddr da(server.id());
    da.direct_addrs = server.bound_sockets();
    quic::EndpointAddr ra(server.id());
    ra.relay_urls = {url};
    auto dc = co_await client.connect(da, std::string(kAlpn));
    auto rc = co_await client.connect(ra, std::string(kAlpn));
    if (!dc || !rc) co_return false;
    *d = *dc;
    *r = *rc;
    // Set-up counts as failed unless the relayed connection really reports a relay path.
    co_return r->path_kind() == quic::PathKind::Relay;
  }(server, client, relay.url(), &direct, &relayed, &router));
  if (!ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  double direct_s = 0, relay_s = 0;
  // The paths are timed one after the other, so they never compete for the loopback or the
  // runtime.
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool a = rt.block_on(push(direct, kBulk));
    auto t1 = std::chrono::steady_clock::now();
    bool b = rt.block_on(push(relayed, kBulk));
    auto t2 = std::chrono::steady_clock::now();
    if (!a || !b) state.SkipWithError("transfer failed");
    direct_s += std::chrono::duration<double>(t1 - t0).count();
    relay_s += std::chrono::duration<double>(t2 - t1).count();
  }
  double mib = static_cast<double>(state.iterations() * kBulk) / (1024.0 * 1024.0);
  state.counters["direct_MiB_s"] = mib / direct_s;
  state.counters["relay_MiB_s"] = mib / relay_s;
  // With 3 iterations mib is 192; a ratio of 0.5 means the relay moved data at half the direct
  // speed.
  state.counters["relay_vs_direct"] = direct_s / relay_s;
  // Both paths move kBulk, hence twice the bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(2 * state.iterations() * kBulk));
  router.shutdown();
  // The connections are dropped before the endpoints close.
  direct = {};
  relayed = {};
  rt.block_on([](quic::Endpoint server, quic::Endpoint client) -> Task<void> {
    co_await client.close();
    co_await server.close();
  }(server, client));
}

}  // namespace

BENCHMARK(BM_RelayVersusDirect64MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
