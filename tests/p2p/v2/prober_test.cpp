/*
 * Exercises TcpProber against real loopback sockets: how addresses become dial targets, how
 * connect errors map to failure kinds, stable ranking by RTT, and both probing modes run to
 * completion on a single-threaded runtime. Listener binds and listens on a kernel-chosen port, so
 * handshakes complete without an accept call. closed_port_addr uses the same setup to get an
 * address where connects are refused.
 */
#include "p2p/v2/prober.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "logging/log.hpp"
#include "rt/rt.hpp"

namespace quillmet::p2p::v2 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Addrs = std::vector<std::string>;

// A listening socket the kernel completes handshakes for (nobody needs to accept).
struct Listener {
  asio::io_context io;
  tcp::acceptor acc{io};
  // Port 0 lets the kernel pick a free port, and addr() then reports the chosen one as ip:port.
  explicit Listener(const char* ip = "127.0.0.1") {
    tcp::endpoint ep(asio::ip::make_address(ip), 0);
    acc.open(ep.protocol());
    acc.bind(ep);
    acc.listen();
  }
  std::string addr() const {
    auto ep = acc.local_endpoint();
    return ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  std::uint16_t port() const { return acc.local_endpoint().port(); }
};

// A port that was just free: connecting to it is refused.
std::string closed_port_addr() {
  Listener l;
  auto a = l.addr();
  // Once the acceptor is closed, nothing listens at the returned address, so connects to it are
  // refused.
  l.acc.close();
  return a;
}

TEST(TcpProber, DialTargetsAndMalformedWarnedOncePerSharedSet) {
  logging::Capture logs;
  TcpProber p;
  EXPECT_EQ(p.dial_target(" 10.0.0.1:80 "), "10.0.0.1:80");
  EXPECT_EQ(p.dial_target("[::1]:443"), "[::1]:443");
  EXPECT_EQ(p.dial_target("example.org:80"), "example.org:80");
  EXPECT_EQ(p.dial_target("iroh://abc"), std::nullopt);
  EXPECT_FALSE(logs.contains("malformed"));

  EXPECT_EQ(p.dial_target("bad host:1"), std::nullopt);
  // The copy shares the set of addresses already warned about, so its lookup logs nothing more. A
  // separately built prober has its own set and warns again, which brings the count to 2.
  auto copy = p;
  EXPECT_EQ(copy.dial_target("bad host:1"), std::nullopt);
  EXPECT_EQ(logs.count("Address 'bad host:1' is malformed — never probing (fix registry/config entry)"), 1u);
  TcpProber other;
  other.dial_target("bad host:1");
  EXPECT_EQ(logs.count("Address 'bad host:1' is malformed"), 2u);
}

TEST(TcpProber, ConnectErrorClasses) {
  namespace e = asio::error;
  const std::pair<boost::system::error_code, AddrFailureKind> cases[] = {
      {e::connection_refused, AddrFailureKind::Unreachable}, {e::host_unreachable, AddrFailureKind::Unreachable},
      {e::network_unreachable, AddrFailureKind::Unreachable}, {e::timed_out, AddrFailureKind::Unreachable},
      {e::connection_reset, AddrFailureKind::Transient},      {e::host_not_found, AddrFailureKind::Transient},
      {e::access_denied, AddrFailureKind::Transient},
  };
  for (const auto& [ec, kind] : cases) {
    // With the second argument true, every error maps to Malformed, whatever the error code.
    EXPECT_EQ(prober::classify_connect_error(ec, false), kind) << ec.message();
    EXPECT_EQ(prober::classify_connect_error(ec, true), AddrFailureKind::Malformed);
  }
}

TEST(TcpProber, RankIsStableByRtt) {
  std::vector<RankedAddress> r{{"a", 5}, {"b", 1}, {"c", 5}, {"d", 0}, {"e", 1}};
  // Ties keep their input order, so a and c, both at 5, stay a then c.
  prober::rank(r);
  EXPECT_EQ(r, (std::vector<RankedAddress>{{"d", 0}, {"b", 1}, {"e", 1}, {"a", 5}, {"c", 5}}));
}

TEST(TcpProber, ProbeBestOnLoopback) {
  logging::Capture logs;
  // This gives three reachable targets: two listeners plus a localhost name for the first one. The
  // closed port, the iroh address and the portless text must all end up unreachable.
  Listener a("127.0.0.1"), b("127.0.0.2");
  const auto closed = closed_port_addr();
  const auto by_name = "localhost:" + std::to_string(a.port());
  rt::Runtime rt(rt::Runtime::CurrentThread{});
  TcpProber p;
  auto r = rt.block_on(p.probe_best({closed, a.addr(), "iroh://abc", b.addr(), "no port", by_name}, 2000));

  Addrs ranked;
  for (std::size_t i = 0; i < r.ranked.size(); ++i) {
    ranked.push_back(r.ranked[i].addr);
    if (i > 0) EXPECT_LE(r.ranked[i - 1].rtt_ms, r.ranked[i].rtt_ms);
  }
  // Equal RTTs may come in either order, so membership is compared after sorting, while the loop
  // above checks that the RTTs never decrease.
  std::sort(ranked.begin(), ranked.end());
  Addrs want{a.addr(), b.addr(), by_name};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ranked, want);
  // No connect target first, then the failed ones, each in input order.
  EXPECT_EQ(r.unreachable, (Addrs{"iroh://abc", "no port", closed}));
  EXPECT_TRUE(logs.contains("Address " + closed + " unreachable"));
}

TEST(TcpProber, ProbeBestWithNothingProbeableOpensNoConnection) {
  logging::Capture logs;
  rt::Runtime rt(rt::Runtime::CurrentThread{});
  TcpProber p;
  // An empty input gives a default result. Addresses with no TCP target all land in unreachable
  // without any connect, log line or leftover task.
  EXPECT_EQ(rt.block_on(p.probe_best({}, 2000)), RankedProbeResult{});
  auto r = rt.block_on(p.probe_best({"iroh://abc", "iroh://def?relay=x"}, 2000));
  EXPECT_TRUE(r.ranked.empty());
  EXPECT_EQ(r.unreachable, (Addrs{"iroh://abc", "iroh://def?relay=x"}));
  EXPECT_FALSE(logs.contains("reachable"));
  EXPECT_TRUE(rt.live_task_names().empty());
}

TEST(TcpProber, ProbeFirstReachable) {
  logging::Capture logs;
  Listener a;
  const auto closed = closed_port_addr();
  rt::Runtime rt(rt::Runtime::CurrentThread{});
  TcpProber p;
  // Only the first address that connects is returned. When none connects, the whole input comes
  // back in order, and an empty input gives an empty list.
  EXPECT_EQ(rt.block_on(p.probe_first_reachable({closed, "iroh://abc", a.addr()}, 2000)), Addrs{a.addr()});
  EXPECT_TRUE(logs.contains("Address " + closed + " connection failed: "));
  EXPECT_TRUE(logs.contains("(Unreachable)"));
  EXPECT_TRUE(logs.contains("Address " + a.addr() + " is reachable"));
  EXPECT_EQ(rt.block_on(p.probe_first_reachable({closed, "iroh://abc", "x"}, 2000)),
            (Addrs{closed, "iroh://abc", "x"}));
  EXPECT_EQ(rt.block_on(p.probe_first_reachable({}, 2000)), Addrs{});
}

}  // namespace
}  // namespace quillmet::p2p::v2
