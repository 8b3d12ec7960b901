/*
 * Checks candidate addresses with plain TCP connects bounded by a time limit. attempt times one
 * connect, measure turns it into an RTT or nothing, and TcpProber runs probes one by one (first
 * reachable) or all at once (ranked). dial_target lets only Socket and HostPort routes from
 * addr_diagnostics through. Malformed texts are warned about once each, through a set shared by
 * copies of a prober.
 */
#include "p2p/v2/prober.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

#include "logging/log.hpp"
#include "rt/rt.hpp"
#include "runtime_defaults.hpp"

namespace quillmet::p2p::v2 {

namespace {

constexpr logging::Target kLog{"quillmet::p2p::v2::prober"};

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// IPv4 takes the first four bytes; IPv6 copies the byte array and keeps the scope id.
tcp::endpoint to_endpoint(const net::SocketAddr& sa) {
  if (sa.ip.is_v4()) {
    asio::ip::address_v4::bytes_type b{sa.ip.bytes[0], sa.ip.bytes[1], sa.ip.bytes[2], sa.ip.bytes[3]};
    return {asio::ip::address_v4(b), sa.port};
  }
  asio::ip::address_v6::bytes_type b{};
  std::copy(sa.ip.bytes.begin(), sa.ip.bytes.end(), b.begin());
  return {asio::ip::address_v6(b, sa.scope_id), sa.port};
}

// Opens and at once closes a TCP connection to a Socket or HostPort route (name resolution
// included, a host's addresses in the resolver's order).
rt::Task<error_code> tcp_connect(ProbeRoute route) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  error_code ec;
  // A failed resolve skips the connect and returns the resolver's error. Any other route kind
  // yields invalid_argument.
  if (const auto* s = std::get_if<ProbeRoute::Socket>(&route.v)) {
    co_await sock.async_connect(to_endpoint(s->addr), asio::redirect_error(asio::use_awaitable, ec));
  } else if (const auto* h = std::get_if<ProbeRoute::HostPort>(&route.v)) {
    tcp::resolver resolver(ex);
    auto results =
        co_await resolver.async_resolve(h->host, std::to_string(h->port), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await asio::async_connect(sock, results, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    ec = asio::error::invalid_argument;
  }
  // The socket is closed in every case. A close error is ignored, so the result reflects only the
  // connect.
  error_code ignored;
  sock.close(ignored);
  co_return ec;
}

struct Outcome {
  bool timed_out = false;
  error_code ec;
  std::uint64_t elapsed_ms = 0;
};

// elapsed_ms is filled even on timeout and, for HostPort routes, includes name resolution. An
// empty result from rt::timeout means the limit expired.
rt::Task<Outcome> attempt(ProbeRoute route, std::uint64_t limit_ms) {
  const auto start = runtime_defaults::monotonic_now();
  auto r = co_await rt::timeout(std::chrono::milliseconds(limit_ms), tcp_connect(std::move(route)));
  Outcome out;
  out.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(runtime_defaults::safe_elapsed(start)).count());
  if (!r) {
    out.timed_out = true;
  } else {
    out.ec = *r;
  }
  co_return out;
}

// Timeouts and connect errors both collapse to nullopt. On success the connect duration serves as
// the RTT.
rt::Task<std::optional<std::uint64_t>> measure(std::string addr, ProbeRoute route, std::uint64_t limit_ms) {
  auto out = co_await attempt(std::move(route), limit_ms);
  if (out.timed_out || out.ec) {
    kLog.debug("Address {} unreachable", addr);
    co_return std::nullopt;
  }
  kLog.debug("Address {} reachable (RTT {}ms)", addr, out.elapsed_ms);
  co_return out.elapsed_ms;
}

}  // namespace

namespace prober {

// The malformed flag overrides any error. Only refused, host unreachable, network unreachable and
// timed_out count as Unreachable; every other error, resolve failures included, is Transient.
AddrFailureKind classify_connect_error(const error_code& ec, bool malformed_route) {
  if (malformed_route) return AddrFailureKind::Malformed;
  if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
      ec == asio::error::network_unreachable || ec == asio::error::timed_out) {
    return AddrFailureKind::Unreachable;
  }
  return AddrFailureKind::Transient;
}

// Sorting on (rtt, original index) gives a stable result. [(a,30),(b,10),(c,30)] becomes b, a, c.
void rank(std::vector<RankedAddress>& ranked) {
  // Stable by construction: the input position breaks ties.
  std::vector<std::pair<std::size_t, RankedAddress>> indexed;
  indexed.reserve(ranked.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) indexed.emplace_back(i, std::move(ranked[i]));
  std::sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.rtt_ms, a.first) < std::tie(b.second.rtt_ms, b.first);
  });
  for (std::size_t i = 0; i < ranked.size(); ++i) ranked[i] = std::move(indexed[i].second);
}

}  // namespace prober

// The warned set lives behind a shared_ptr, so copies of the prober share it and its mutex.
TcpProber::TcpProber() : malformed_warned_(std::make_shared<Warned>()) {}

// Only malformed routes are warned about. Other unprobeable kinds, such as endpoint texts, return
// nothing silently. The lock covers only the set insertion, and logging happens outside it.
std::optional<std::string> TcpProber::dial_target(std::string_view addr) const {
  auto route = addr_diagnostics::probe_route(addr);
  if (const auto* s = std::get_if<ProbeRoute::Socket>(&route.v)) return s->addr.to_string();
  if (const auto* h = std::get_if<ProbeRoute::HostPort>(&route.v)) return h->host + ":" + std::to_string(h->port);
  if (route.is_malformed()) {
    bool first = false;
    {
      std::lock_guard lock(malformed_warned_->mu);
      first = malformed_warned_->texts.emplace(addr).second;
    }
    if (first) kLog.warn("Address '{}' is malformed — never probing (fix registry/config entry)", addr);
  }
  return std::nullopt;
}

rt::Task<std::optional<std::string>> TcpProber::probe_one(std::string addr, std::uint64_t limit_ms) const {
  auto route = addr_diagnostics::probe_route(addr);
  // dial_target acts as the gate here, so anything it rejects is never dialled.
  if (!dial_target(addr)) co_return std::nullopt;
  const bool malformed = route.is_malformed();
  auto out = co_await attempt(std::move(route), limit_ms);
  if (out.timed_out) {
    kLog.debug("Address {} connection timed out ({}ms)", addr, limit_ms);
    co_return std::nullopt;
  }
  if (out.ec) {
    kLog.debug("Address {} connection failed: {} ({})", addr, out.ec.message(),
               addr_failure_kind_name(prober::classify_connect_error(out.ec, malformed)));
    co_return std::nullopt;
  }
  kLog.debug("Address {} is reachable", addr);
  co_return addr;
}

// Probes run sequentially, so the worst case takes about one limit per address. When none answers,
// the input comes back unchanged, unprobeable texts included.
rt::Task<std::vector<std::string>> TcpProber::probe_first_reachable(std::vector<std::string> addrs,
                                                                    std::uint64_t limit_ms) {
  for (const auto& addr : addrs) {
    if (auto hit = co_await probe_one(addr, limit_ms)) co_return std::vector<std::string>{std::move(*hit)};
  }
  co_return addrs;
}

// Every probeable address is probed in its own spawned task, so the total wait is about one limit.
// Results are joined in input order. `unreachable` lists unprobeable texts first, then failed
// probes, each in input order. A task that ended abnormally lands in neither list. Empty input
// gives an empty result.
rt::Task<RankedProbeResult> TcpProber::probe_best(std::vector<std::string> addrs, std::uint64_t limit_ms) {
  RankedProbeResult result;
  if (addrs.empty()) co_return result;
  struct Pending {
    std::string addr;
    rt::JoinHandle<std::optional<std::uint64_t>> task;
  };
  std::vector<Pending> pending;
  for (const auto& addr : addrs) {
    if (!dial_target(addr)) {
      result.unreachable.push_back(addr);
      continue;
    }
    pending.push_back({addr, rt::spawn("probe " + addr, measure(addr, addr_diagnostics::probe_route(addr), limit_ms))});
  }
  for (auto& p : pending) {
    auto joined = co_await p.task.join();
    if (!joined) continue;  // ended abnormally: neither list
    if (*joined) {
      result.ranked.push_back({p.addr, **joined});
    } else {
      result.unreachable.push_back(p.addr);
    }
  }
  prober::rank(result.ranked);
  co_return result;
}

}  // namespace quillmet::p2p::v2
