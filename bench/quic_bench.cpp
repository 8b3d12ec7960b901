// QUIC endpoint throughput and round trips on loopback, each beside TLS 1.3 over TCP moving
// the same bytes in the same run (OpenSSL, AES-128-GCM, Ed25519 certificate).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "quic/endpoint.hpp"
#include "rt/rt.hpp"

namespace {

using namespace quillmet;
using namespace std::chrono_literals;
using rt::Task;

// Each bulk iteration moves this in 256 writes of the 1 MiB chunk, over QUIC and over TLS alike.
constexpr std::size_t kBulk = 256u * 1024 * 1024;
// Also the cut-off in serve_stream: a stream of at most 100 bytes gets an equally long echo, and a
// longer one gets "ok".
constexpr std::size_t kSmall = 100;
// The QUIC round-trip run splits these across its workers: 4000 each with one worker, 250 each
// with 16, and both registered counts divide evenly.
constexpr int kExchanges = 4000;
constexpr std::string_view kAlpn = "quillmet/bench/1";

// Built once on first use and only read afterwards; its 1 MiB size bounds every single write in
// both protocols.
const Bytes& chunk() {
  static Bytes b(1024 * 1024, 0x5a);
  return b;
}

// --- QUIC ---------------------------------------------------------------------------------------

Task<void> serve_stream(quic::SendStream send, quic::RecvStream recv) {
  std::size_t total = 0;
  for (;;) {
    auto r = co_await recv.read(1024 * 1024);
    // The loop stops on a read error or when read yields no chunk, and the answer is still sent
    // for whatever was counted.
    if (!r || !*r) break;
    total += (*r)->size();
  }
  // Bulk streams get a two-byte answer, small ones an echo of the same size.
  Bytes answer = total > kSmall ? to_bytes("ok") : Bytes(total, 0x33);
  (void)co_await send.write_all(answer);
  (void)send.finish();
}

// Each accepted stream gets its own task whose handle is not kept, so concurrent workers' streams
// are served in parallel; the loop ends when accept_bi fails.
Task<void> serve(quic::Connection conn) {
  for (;;) {
    auto s = co_await conn.accept_bi();
    if (!s) co_return;
    rt::spawn("bench-stream", serve_stream(s->first, s->second));
  }
}

// rt is declared first, so it is built before, and destroyed after, the endpoints, router and
// connection that run on it.
struct QuicPair {
  rt::Runtime rt{2};
  quic::Endpoint server, client;
  quic::Router router;
  quic::Connection conn;

  QuicPair() {
    quic::TransportConfig cfg;
    // 16 MiB per stream and 32 MiB per connection let large writes flow, and 256 streams are well
    // above the 16 workers run at once.
    cfg.stream_receive_window = 16 * 1024 * 1024;
    cfg.receive_window = 32 * 1024 * 1024;
    cfg.max_concurrent_bidi_streams = 256;
    // Port 0 lets the system choose a port; the server's real address is read back later through
    // current_addr.
    server = *quic::Builder(quic::SecretKey::generate()).bind_addr(quic::SocketAddr::v4_loopback(0)).transport_config(cfg).bind();
    client = *quic::Builder(quic::SecretKey::generate()).bind_addr(quic::SocketAddr::v4_loopback(0)).transport_config(cfg).bind();
    rt.block_on([](QuicPair* p) -> Task<void> {
      // The router is spawned before the client connects, so the incoming connection with kAlpn
      // already has a handler.
      p->router = quic::Router::builder(p->server).accept(std::string(kAlpn), serve).spawn();
      auto c = co_await p->client.connect(p->server.current_addr(), std::string(kAlpn));
      // A failed connect throws out of the constructor, so the benchmark never starts its loop.
      if (!c) throw std::runtime_error(c.error().message);
      p->conn = *c;
    }(this));
  }
  ~QuicPair() {
    // The router stops first so no new streams are served, then the client closes before the
    // server.
    rt.block_on([](QuicPair* p) -> Task<void> {
      p->router.shutdown();
      co_await p->client.close();
      co_await p->server.close();
    }(this));
  }
};

// Opens one stream, sends bytes in pieces of at most 1 MiB, finishes, then reads the whole answer;
// it returns false at the first failure. For kSmall that is one 100-byte write and a 100-byte
// echo.
Task<bool> quic_exchange(quic::Connection conn, std::size_t bytes) {
  auto s = co_await conn.open_bi();
  if (!s) co_return false;
  std::size_t left = bytes;
  while (left > 0) {
    std::size_t n = std::min(left, chunk().size());
    if (!co_await s->first.write_all(ByteView(chunk().data(), n))) co_return false;
    left -= n;
  }
  // Finishing marks the end of the stream, which is what ends serve_stream's read loop and makes
  // it answer; without it both sides would wait.
  if (!s->first.finish()) co_return false;
  // Answers here are at most 100 bytes, well inside the 1 MiB cap; only success is checked, not
  // the content.
  auto r = co_await s->second.read_to_end(1 << 20);
  co_return r.has_value();
}

void BM_QuicSingleStream256MiB(benchmark::State& state) {
  // Building the pair before the loop keeps endpoint setup and the handshake out of the timed
  // part.
  QuicPair p;
  for (auto _ : state) {
    if (!p.rt.block_on(quic_exchange(p.conn, kBulk))) state.SkipWithError("transfer failed");
  }
  // 256 MiB per iteration gives bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk));
}

void BM_QuicRoundTrips(benchmark::State& state) {
  QuicPair p;
  const int in_flight = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Workers share the one connection, and each exchange opens its own stream, so in_flight
    // exchanges run at once.
    p.rt.block_on([](quic::Connection conn, int in_flight) -> Task<void> {
      std::vector<rt::JoinHandle<void>> workers;
      for (int w = 0; w < in_flight; ++w) {
        workers.push_back(rt::spawn("bench-rtt", [](quic::Connection conn, int n) -> Task<void> {
          for (int i = 0; i < n; ++i) {
            if (!co_await quic_exchange(conn, kSmall)) throw std::runtime_error("exchange failed");
          }
        }(conn, kExchanges / in_flight)));
      }
      // Join results are discarded; the iteration ends only after every worker is done.
      for (auto& w : workers) (void)co_await w.join();
    }(p.conn, in_flight));
  }
  // 4000 exchanges per iteration, whatever the worker count.
  state.SetItemsProcessed(state.iterations() * kExchanges);
}

// CPU the process spends in one second with an idle connection open.
void BM_QuicIdleCpu(benchmark::State& state) {
  QuicPair p;
  for (auto _ : state) {
    rusage a{}, b{};
    // The CPU used is the difference in user plus system time across a one-second sleep while the
    // connection sits idle.
    getrusage(RUSAGE_SELF, &a);
    std::this_thread::sleep_for(1s);
    getrusage(RUSAGE_SELF, &b);
    auto us = [](const rusage& r) {
      // Microseconds: for example 1 s user, 0 s system, 250000 us user and 0 us system gives
      // 1,250,000.
      return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1'000'000.0 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    // Dividing by 1000 gives milliseconds for a sleep of about one second.
    state.counters["cpu_ms_per_idle_s"] = (us(b) - us(a)) / 1000.0;
    state.counters["ticks"] = static_cast<double>(p.client.metrics().actor_tick_main);
  }
}

// --- TLS over TCP -------------------------------------------------------------------------------

struct Tls {
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;
  // Makes a self-signed Ed25519 certificate valid for one hour and restricts both contexts to TLS
  // 1.3 with only AES-128-GCM.
  Tls() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* x = X509_new();
    // Version field 2 is X.509 v3, since the field counts from 0.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    // Ed25519 signs without a separate digest, hence the null digest.
    X509_sign(x, key, nullptr);
    server = SSL_CTX_new(TLS_server_method());
    client = SSL_CTX_new(TLS_client_method());
    for (auto* c : {server, client}) {
      SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
      SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256");
    }
    SSL_CTX_use_certificate(server, x);
    SSL_CTX_use_PrivateKey(server, key);
    // Trust is not what is measured here: the client takes the certificate as it comes.
    SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
    // The context took its own references in the use calls above, so the local ones are released
    // here.
    X509_free(x);
    EVP_PKEY_free(key);
  }
  ~Tls() {
    SSL_CTX_free(server);
    SSL_CTX_free(client);
  }
};

// tls is declared first, so it is destroyed after the destructor body has freed ssl and joined the
// server thread that use its contexts.
struct TcpTls {
  Tls tls;
  int lfd = -1;
  std::uint16_t port = 0;
  std::thread server;
  SSL* ssl = nullptr;
  int fd = -1;

  // The server reads `request` bytes and answers `answer` bytes, `rounds` times.
  TcpTls(std::size_t request, std::size_t answer, int rounds) {
    lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The zero port from value-initialisation lets the system pick; getsockname writes the real
    // port back into a, which connect reuses.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 1);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // accept blocks until the client below connects; one connection is served, so a backlog of 1
    // is enough.
    server = std::thread([this, request, answer, rounds] {
      int c = ::accept(lfd, nullptr, nullptr);
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL* s = SSL_new(tls.server);
      SSL_set_fd(s, c);
      // This handshake runs on the server thread while SSL_connect blocks on the constructing
      // thread.
      if (SSL_accept(s) == 1) {
        std::vector<std::uint8_t> buf(1024 * 1024);
        Bytes reply(answer, 0x33);
        for (int r = 0; r < rounds; ++r) {
          std::size_t got = 0;
          // The server reads until request bytes have arrived, at most 1 MiB per read; on an error
          // it leaves the loop and still sends the reply.
          while (got < request) {
            int n = SSL_read(s, buf.data(), static_cast<int>(std::min(buf.size(), request - got)));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
          }
          SSL_write(s, reply.data(), static_cast<int>(reply.size()));
        }
      }
      SSL_shutdown(s);
      SSL_free(s);
      ::close(c);
    });
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ssl = SSL_new(tls.client);
    SSL_set_fd(ssl, fd);
    SSL_connect(ssl);
  }
  // Writes request bytes in pieces of at most 1 MiB, then reads exactly answer bytes in pieces of
  // at most 4096; a short write, an error or a close returns false.
  bool exchange(std::size_t request, std::size_t answer) {
    std::size_t left = request;
    while (left > 0) {
      int n = static_cast<int>(std::min(left, chunk().size()));
      if (SSL_write(ssl, chunk().data(), n) != n) return false;
      left -= static_cast<std::size_t>(n);
    }
    std::uint8_t buf[4096];
    std::size_t got = 0;
    while (got < answer) {
      int n = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, answer - got)));
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  ~TcpTls() {
    // Closing the client first makes any read the server thread is still blocked in return, so
    // join can finish.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    server.join();
    ::close(lfd);
  }
};

void BM_TlsTcpSingleStream256MiB(benchmark::State& state) {
  // With Iterations(3), max_iterations is 3, matching the server's rounds to the loop's
  // iterations.
  TcpTls t(kBulk, 2, static_cast<int>(state.max_iterations));
  for (auto _ : state) {
    if (!t.exchange(kBulk, 2)) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk));
}

void BM_TlsTcpRoundTrips(benchmark::State& state) {
  // 3 iterations × 4000 exchanges makes 12000 server rounds.
  TcpTls t(kSmall, kSmall, static_cast<int>(state.max_iterations) * kExchanges);
  for (auto _ : state) {
    for (int i = 0; i < kExchanges; ++i) {
      if (!t.exchange(kSmall, kSmall)) {
        state.SkipWithError("exchange failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kExchanges);
}

// Real time is used because the work runs on runtime and server threads, which this thread's CPU
// time would not count.
BENCHMARK(BM_QuicSingleStream256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TlsTcpSingleStream256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_QuicRoundTrips)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TlsTcpRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// One iteration is one second of idle measurement.
BENCHMARK(BM_QuicIdleCpu)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
