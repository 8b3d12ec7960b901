/*
 * Simulates QUIC endpoints, connections and bidirectional streams in memory. All endpoints of one
 * FakeNetwork share a Net whose single mutex guards all the state here, and each change calls
 * changed() to wake every waiter, which then re-checks its own condition through wait_for. A
 * connection is one Conn shared by both sides' FakeConnection, told apart by dialer_, and a stream
 * is two Pipes, one per direction.
 */
#include "support/fake_endpoint.hpp"

#include <algorithm>
#include <cstring>
#include <deque>

#include "rt/wait_queue.hpp"

namespace quillmet::test {

using quic::CloseReason;
using quic::ConnectError;
using quic::ConnectErrorKind;
using quic::StreamError;
using quic::StreamResult;

namespace fake_detail {

// ok keeps the predicate's last result, so the loop waits again whenever q.wait returns with it
// false; callers take mu afresh afterwards, so state may have moved on since the predicate held.
template <class Pred>
rt::Task<void> wait_for(rt::detail::WaitQueue& q, std::mutex& mu, Pred pred) {
  for (;;) {
    bool ok = false;
    co_await q.wait(mu, [&] { return ok = pred(); });
    if (ok) co_return;
  }
}

// Everything in one network shares one lock: the fake is about behaviour, not speed.
struct Net {
  std::mutex mu;
  rt::detail::WaitQueue wake;
  std::map<std::string, FakeDial> scripts;
  // Held weakly: an endpoint can be found by fake_connect only while some handle keeps its state
  // alive.
  std::vector<std::weak_ptr<EndpointState>> endpoints;
  std::uint64_t next_id = 0;
  void changed() { wake.wake_all(); }
};

// One direction of a stream, shared by the sender's FakeSendStream and the receiver's
// FakeRecvStream; the sender sets fin and reset, the receiver sets stop, and keep holds the Net
// alive behind the raw net pointer.
struct Pipe {
  Net* net = nullptr;
  std::shared_ptr<Net> keep;
  std::deque<std::uint8_t> data;
  bool fin = false;
  std::optional<std::uint64_t> reset, stop;
  std::optional<CloseReason>* conn_reason = nullptr;
};

struct EndpointState {
  explicit EndpointState(quic::SecretKey k) : key(std::move(k)) {}
  quic::SecretKey key;
  std::optional<quic::SocketAddr> addr;
  std::vector<std::string> alpns{std::string(quic::kDefaultAlpn)};
  std::deque<FakeConnection> accept_queue;
  std::vector<std::string> dialled;
  bool closed = false;
  std::uint64_t tick = 0;
};

struct Conn {
  Net* net = nullptr;
  std::shared_ptr<Net> keep;
  quic::EndpointId dialer, listener;
  std::uint64_t stable_id = 0;
  std::string alpn;
  FakeDial script;
  bool zero_rtt = false;
  // close() always sets both together, which is why ended() looks only at the dialer's.
  std::optional<CloseReason> reason_dialer, reason_listener;  // as each side sees it
  std::deque<std::pair<FakeSendStream, FakeRecvStream>> to_dialer, to_listener;
  std::int64_t next_stream = 0;
  bool ended() const { return reason_dialer.has_value(); }

  // Returns {local, remote}: local writes into up and reads from down, remote the reverse. Ids
  // advance by 4 whichever side opens, giving 0, 4, 8.
  std::pair<std::pair<FakeSendStream, FakeRecvStream>, std::pair<FakeSendStream, FakeRecvStream>> make_stream() {
    auto up = std::make_shared<Pipe>();
    auto down = std::make_shared<Pipe>();
    up->net = down->net = net;
    up->keep = down->keep = keep;
    std::int64_t id = next_stream;
    next_stream += 4;
    std::pair<FakeSendStream, FakeRecvStream> a, b;
    a.first.pipe_ = up;
    a.second.pipe_ = down;
    b.first.pipe_ = down;
    b.second.pipe_ = up;
    a.first.id_ = a.second.id_ = b.first.id_ = b.second.id_ = id;
    return {a, b};
  }
};

}  // namespace fake_detail

using fake_detail::wait_for;

namespace {
StreamError closed_stream() { return StreamError{StreamError::Kind::ClosedStream, 0, std::nullopt}; }
}  // namespace

// --- streams -----------------------------------------------------------------------------------

rt::Task<StreamResult<void>> FakeSendStream::write_all(ByteView data) {
  // Never waits, since the deque has no bound; stop is checked first, so a stream the reader
  // stopped reports Stopped with the reader's code.
  auto p = pipe_;
  std::lock_guard lock(p->net->mu);
  if (p->stop) co_return std::unexpected(StreamError{StreamError::Kind::Stopped, *p->stop, std::nullopt});
  if (p->fin || p->reset) co_return std::unexpected(closed_stream());
  p->data.insert(p->data.end(), data.begin(), data.end());
  p->net->changed();
  co_return StreamResult<void>{};
}

StreamResult<void> FakeSendStream::finish() {
  std::lock_guard lock(pipe_->net->mu);
  if (pipe_->fin || pipe_->reset) return std::unexpected(closed_stream());
  pipe_->fin = true;
  pipe_->net->changed();
  return {};
}

// Drops unread bytes; only a second reset fails, so resetting after finish is allowed.
StreamResult<void> FakeSendStream::reset(std::uint64_t code) {
  std::lock_guard lock(pipe_->net->mu);
  if (pipe_->reset) return std::unexpected(closed_stream());
  pipe_->reset = code;
  pipe_->data.clear();
  pipe_->net->changed();
  return {};
}

// Yields the reader's stop code if it stopped, otherwise an empty optional once the stream was
// reset or finished and fully drained.
rt::Task<StreamResult<std::optional<std::uint64_t>>> FakeSendStream::stopped() {
  auto p = pipe_;
  co_await wait_for(p->net->wake, p->net->mu, [&] { return p->stop || (p->fin && p->data.empty()) || p->reset; });
  std::lock_guard lock(p->net->mu);
  if (p->stop) co_return std::optional<std::uint64_t>(*p->stop);
  co_return std::optional<std::uint64_t>();
}

rt::Task<StreamResult<std::optional<Bytes>>> FakeRecvStream::read(std::size_t max) {
  auto p = pipe_;
  // Stop gives ClosedStream and reset gives Reset with its code; empty data then means finished,
  // returned as nullopt. With "abc" buffered and max 2 the call returns "ab" and leaves "c".
  co_await wait_for(p->net->wake, p->net->mu, [&] { return !p->data.empty() || p->fin || p->reset || p->stop; });
  std::lock_guard lock(p->net->mu);
  if (p->stop) co_return std::unexpected(closed_stream());
  if (p->reset) co_return std::unexpected(StreamError{StreamError::Kind::Reset, *p->reset, std::nullopt});
  if (p->data.empty()) co_return std::optional<Bytes>();
  std::size_t n = std::min(max, p->data.size());
  Bytes out(p->data.begin(), p->data.begin() + static_cast<std::ptrdiff_t>(n));
  p->data.erase(p->data.begin(), p->data.begin() + static_cast<std::ptrdiff_t>(n));
  p->net->changed();
  co_return std::optional<Bytes>(std::move(out));
}

// Asks only for what is missing: for 10 bytes with 4 buffered, the next read asks for 6. An early
// end gives FinishedEarly, leaving copied bytes in out.
rt::Task<StreamResult<void>> FakeRecvStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto r = co_await read(out.size() - got);
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return std::unexpected(StreamError{StreamError::Kind::FinishedEarly, 0, std::nullopt});
    std::memcpy(out.data() + got, (*r)->data(), (*r)->size());
    got += (*r)->size();
  }
  co_return StreamResult<void>{};
}

// Fails once the total would pass limit: with limit 100, chunks of 60 and 50 make 110 and give
// TooLong, while a total of exactly 100 succeeds.
rt::Task<StreamResult<Bytes>> FakeRecvStream::read_to_end(std::size_t limit) {
  Bytes all;
  for (;;) {
    auto r = co_await read(64 * 1024);
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return all;
    if (all.size() + (*r)->size() > limit) co_return std::unexpected(StreamError{StreamError::Kind::TooLong, 0, std::nullopt});
    all.insert(all.end(), (*r)->begin(), (*r)->end());
  }
}

StreamResult<void> FakeRecvStream::stop(std::uint64_t code) {
  std::lock_guard lock(pipe_->net->mu);
  if (pipe_->stop) return std::unexpected(closed_stream());
  pipe_->stop = code;
  pipe_->data.clear();
  pipe_->net->changed();
  return {};
}

// --- connections -------------------------------------------------------------------------------

quic::EndpointId FakeConnection::remote_id() const { return dialer_ ? conn_->listener : conn_->dialer; }
std::uint64_t FakeConnection::stable_id() const { return conn_->stable_id; }
std::string FakeConnection::alpn() const { return conn_->alpn; }
quic::PathKind FakeConnection::path_kind() const { return conn_->script.path; }
bool FakeConnection::is_0rtt() const { return conn_->zero_rtt; }

rt::Task<bool> FakeConnection::zero_rtt_accepted() const { co_return conn_->zero_rtt && conn_->script.zero_rtt_accepted; }

// Once this side has a close reason, each call fails with ConnectionLost carrying it.
rt::Task<StreamResult<std::pair<FakeSendStream, FakeRecvStream>>> FakeConnection::open_bi() {
  auto c = conn_;
  std::lock_guard lock(c->net->mu);
  auto& mine = dialer_ ? c->reason_dialer : c->reason_listener;
  if (mine) co_return std::unexpected(StreamError{StreamError::Kind::ConnectionLost, 0, mine});
  auto [local, remote] = c->make_stream();
  // make_stream has already advanced next_stream, so 4 means the new stream has id 0, the first
  // opened by either side; its id stays used although the call fails.
  if (dialer_ && c->zero_rtt && !c->script.zero_rtt_accepted && c->next_stream == 4) {
    // The first stream of a rejected 0-RTT attempt fails like the real one.
    co_return std::unexpected(StreamError{StreamError::Kind::ZeroRttRejected, 0, std::nullopt});
  }
  // With reset_streams scripted the stream never reaches the listener: the dialer's receive half
  // reads as Reset and its send half as Stopped, both with that code.
  if (dialer_ && c->script.reset_streams) {
    local.second.pipe_->reset = *c->script.reset_streams;
    local.first.pipe_->stop = *c->script.reset_streams;
  } else {
    (dialer_ ? c->to_listener : c->to_dialer).push_back(remote);
    c->net->changed();
  }
  co_return local;
}

// The queue is checked before the end flag, so streams queued before a close are still handed out
// before ConnectionLost.
rt::Task<StreamResult<std::pair<FakeSendStream, FakeRecvStream>>> FakeConnection::accept_bi() {
  auto c = conn_;
  bool dialer = dialer_;
  auto& q = dialer ? c->to_dialer : c->to_listener;
  co_await wait_for(c->net->wake, c->net->mu, [&] { return !q.empty() || c->ended(); });
  std::lock_guard lock(c->net->mu);
  if (q.empty()) co_return std::unexpected(StreamError{StreamError::Kind::ConnectionLost, 0, dialer ? c->reason_dialer : c->reason_listener});
  auto s = q.front();
  q.pop_front();
  co_return s;
}

// Only the first close counts: the closer sees LocallyClosed, the other side ApplicationClosed,
// with the same code and text.
void FakeConnection::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lock(conn_->net->mu);
  if (conn_->ended()) return;
  CloseReason mine{CloseReason::Kind::LocallyClosed, code, std::string(reason)};
  CloseReason theirs{CloseReason::Kind::ApplicationClosed, code, std::string(reason)};
  conn_->reason_dialer = dialer_ ? mine : theirs;
  conn_->reason_listener = dialer_ ? theirs : mine;
  conn_->net->changed();
}

std::optional<CloseReason> FakeConnection::close_reason() const {
  std::lock_guard lock(conn_->net->mu);
  return dialer_ ? conn_->reason_dialer : conn_->reason_listener;
}

rt::Task<CloseReason> FakeConnection::closed() const {
  auto c = conn_;
  bool dialer = dialer_;
  co_await wait_for(c->net->wake, c->net->mu, [&] { return c->ended(); });
  std::lock_guard lock(c->net->mu);
  co_return dialer ? *c->reason_dialer : *c->reason_listener;
}

// --- endpoints ---------------------------------------------------------------------------------

FakeNetwork::FakeNetwork() : net_(std::make_shared<fake_detail::Net>()) {}

FakeEndpoint FakeNetwork::endpoint(quic::SecretKey key, std::optional<quic::SocketAddr> addr) {
  FakeEndpoint ep;
  ep.net_ = net_;
  ep.ep_ = std::make_shared<fake_detail::EndpointState>(std::move(key));
  ep.ep_->addr = addr;
  std::lock_guard lock(net_->mu);
  net_->endpoints.push_back(ep.ep_);
  return ep;
}

FakeConnection FakeNetwork::wrap(std::shared_ptr<fake_detail::Conn> conn, bool dialer) {
  FakeConnection c;
  c.conn_ = std::move(conn);
  c.dialer_ = dialer;
  return c;
}

void FakeNetwork::script(const std::string& target, FakeDial dial) {
  std::lock_guard lock(net_->mu);
  net_->scripts[target] = dial;
}

const quic::EndpointId& FakeEndpoint::id() const { return ep_->key.public_key(); }

quic::EndpointAddr FakeEndpoint::current_addr() const {
  quic::EndpointAddr a(id());
  if (ep_->addr) a.direct_addrs.push_back(*ep_->addr);
  return a;
}

void FakeEndpoint::set_alpns(std::vector<std::string> alpns) {
  std::lock_guard lock(net_->mu);
  ep_->alpns = std::move(alpns);
}

bool FakeEndpoint::is_closed() const {
  std::lock_guard lock(net_->mu);
  return ep_->closed;
}

// Leaves existing connections open; it wakes accept() waiters, and later Connect-outcome dials
// from this endpoint fail with EndpointClosed.
rt::Task<void> FakeEndpoint::close() {
  std::lock_guard lock(net_->mu);
  ep_->closed = true;
  net_->changed();
  co_return;
}

quic::EndpointMetrics FakeEndpoint::metrics() const {
  std::lock_guard lock(net_->mu);
  quic::EndpointMetrics m;
  m.actor_tick_main = ++ep_->tick;
  return m;
}

std::vector<std::string> FakeEndpoint::dialled() const {
  std::lock_guard lock(net_->mu);
  return ep_->dialled;
}

// Queued connections are still returned after close; nullopt comes only once the endpoint is
// closed and its queue is empty.
rt::Task<std::optional<FakeConnection>> FakeEndpoint::accept() {
  auto net = net_;
  auto ep = ep_;
  co_await wait_for(net->wake, net->mu, [&] { return !ep->accept_queue.empty() || ep->closed; });
  std::lock_guard lock(net->mu);
  if (ep->accept_queue.empty()) co_return std::nullopt;
  auto c = ep->accept_queue.front();
  ep->accept_queue.pop_front();
  co_return c;
}

namespace {

// The target is the first direct address as text, else the id in hex; a script on that target
// beats one on the id, and with neither the default FakeDial connects at once. Targets are
// recorded before any delay, so refused and hanging dials are listed too.
rt::Task<std::expected<FakeConnection, ConnectError>> fake_connect(std::shared_ptr<fake_detail::Net> net,
                                                                   std::shared_ptr<fake_detail::EndpointState> self,
                                                                   quic::EndpointAddr addr, std::string alpn, bool zrtt) {
  FakeDial dial;
  std::string target = addr.direct_addrs.empty() ? addr.id.to_hex() : addr.direct_addrs.front().to_string();
  {
    std::lock_guard lock(net->mu);
    self->dialled.push_back(target);
    if (auto it = net->scripts.find(target); it != net->scripts.end()) {
      dial = it->second;
    } else if (auto it2 = net->scripts.find(addr.id.to_hex()); it2 != net->scripts.end()) {
      dial = it2->second;
    }
  }
  // Sleeps outside the lock, so other tasks can use the network during the delay.
  if (dial.delay.count() > 0) co_await rt::sleep(dial.delay);
  switch (dial.outcome) {
    case FakeDial::Outcome::Refused:
      co_return std::unexpected(ConnectError{ConnectErrorKind::Closed, "connection refused", std::nullopt});
    case FakeDial::Outcome::TimedOut:
      co_return std::unexpected(ConnectError{ConnectErrorKind::TimedOut, "connection timed out",
                                             CloseReason{CloseReason::Kind::TimedOut, 0, "handshake timed out"}});
    case FakeDial::Outcome::Hang:
      for (;;) co_await rt::sleep(std::chrono::hours(24));
    case FakeDial::Outcome::Connect:
      break;
  }
  std::lock_guard lock(net->mu);
  // Checked after the delay, so closing the endpoint meanwhile fails the dial.
  if (self->closed) co_return std::unexpected(ConnectError{ConnectErrorKind::EndpointClosed, "endpoint closed", std::nullopt});
  std::shared_ptr<fake_detail::EndpointState> peer;
  // Among open endpoints with the dialled id the last registered wins; none gives TimedOut.
  for (auto& w : net->endpoints) {
    auto e = w.lock();
    if (e && e->key.public_key() == addr.id && !e->closed) peer = e;
  }
  if (!peer) co_return std::unexpected(ConnectError{ConnectErrorKind::TimedOut, "no endpoint answers", std::nullopt});
  // The peer must list the requested ALPN; by default it lists only kDefaultAlpn until set_alpns
  // changes that.
  if (std::find(peer->alpns.begin(), peer->alpns.end(), alpn) == peer->alpns.end()) {
    co_return std::unexpected(ConnectError{ConnectErrorKind::Handshake, "peer refused the application protocol",
                                           CloseReason{CloseReason::Kind::TransportError, 0x178, "no_application_protocol"}});
  }
  auto c = std::make_shared<fake_detail::Conn>();
  c->net = net.get();
  c->keep = net;
  c->dialer = self->key.public_key();
  c->listener = addr.id;
  c->stable_id = ++net->next_id;
  c->alpn = alpn;
  c->script = dial;
  c->zero_rtt = zrtt;
  FakeConnection mine, theirs;
  mine = FakeNetwork::wrap(c, true);
  theirs = FakeNetwork::wrap(c, false);
  peer->accept_queue.push_back(theirs);
  net->changed();
  co_return mine;
}

}  // namespace

rt::Task<std::expected<FakeConnection, ConnectError>> FakeEndpoint::connect(quic::EndpointAddr addr, std::string alpn) {
  return fake_connect(net_, ep_, std::move(addr), std::move(alpn), false);
}

// Differs from connect only by the 0-RTT flag, which open_bi and zero_rtt_accepted weigh against
// the script.
rt::Task<std::expected<FakeConnection, ConnectError>> FakeEndpoint::connect_0rtt(quic::EndpointAddr addr, std::string alpn) {
  return fake_connect(net_, ep_, std::move(addr), std::move(alpn), true);
}

}  // namespace quillmet::test
