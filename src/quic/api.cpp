// The public handles: each takes Core::mu to read or change shared state and posts transport
// work to the endpoint's I/O thread.

#include <algorithm>
#include <cstring>

#include <future>

#include "quic/core.hpp"
#include "quic/testing.hpp"

namespace quillmet::quic {

namespace asio = boost::asio;
using detail::ConnState;
using detail::Core;
using detail::Phase;
using detail::StreamState;

namespace {

// write_all waits while a stream's unacknowledged bytes (written minus acked) reach 4 MiB, which
// bounds how much each stream buffers.
constexpr std::uint64_t kSendHighWater = 4 * 1024 * 1024;
// Below malloc's mmap threshold, so chunk buffers are reused instead of faulted in afresh.
constexpr std::size_t kWriteChunk = 64 * 1024;

// Carries the connection's close reason, if any, so the stream error says why the connection went
// away.
StreamError lost(const ConnState& c) { return StreamError{StreamError::Kind::ConnectionLost, 0, c.reason}; }

// Only these two phases count as usable; in any later phase each stream and connection call fails
// with a lost-connection error.
bool live(const ConnState& c) { return c.phase == Phase::Handshaking || c.phase == Phase::Established; }

// With no reason recorded the error is Closed; a transport error during connection setup is
// reported as a handshake failure, and local or peer application closes as Closed.
ConnectError connect_error(const ConnState& c) {
  ConnectError e;
  e.close = c.reason;
  if (!c.reason) {
    e.kind = ConnectErrorKind::Closed;
    e.message = "connection closed";
    return e;
  }
  switch (c.reason->kind) {
    case CloseReason::Kind::TimedOut:
      e.kind = ConnectErrorKind::TimedOut;
      break;
    case CloseReason::Kind::EndpointClosed:
      e.kind = ConnectErrorKind::EndpointClosed;
      break;
    case CloseReason::Kind::TransportError:
      e.kind = ConnectErrorKind::Handshake;
      break;
    default:
      e.kind = ConnectErrorKind::Closed;
  }
  e.message = "connection closed: " + c.reason->to_string();
  return e;
}

}  // namespace

std::string CloseReason::to_string() const {
  switch (kind) {
    case Kind::LocallyClosed:
      // The code prints in hex with a 0x prefix and the text follows ": " only when non-empty,
      // e.g. code 0 with no text gives "closed locally (code 0x0)".
      return fmt::format("closed locally (code {:#x}{}{})", code, reason.empty() ? "" : ": ", reason);
    case Kind::ApplicationClosed:
      return fmt::format("closed by peer (code {:#x}{}{})", code, reason.empty() ? "" : ": ", reason);
    case Kind::TransportError:
      return fmt::format("transport error (code {:#x}{}{})", code, reason.empty() ? "" : ": ", reason);
    case Kind::TimedOut:
      return fmt::format("timed out ({})", reason);
    case Kind::EndpointClosed:
      return "endpoint closed";
  }
  return "closed";
}

std::string StreamError::to_string() const {
  switch (kind) {
    case Kind::Reset:
      return fmt::format("stream reset by peer (code {:#x})", code);
    case Kind::Stopped:
      return fmt::format("stream stopped by peer (code {:#x})", code);
    case Kind::ConnectionLost:
      return fmt::format("connection lost: {}", close ? close->to_string() : std::string("closed"));
    case Kind::FinishedEarly:
      return "stream finished early";
    case Kind::ClosedStream:
      return "stream already closed";
    case Kind::ZeroRttRejected:
      return "0-RTT rejected";
    case Kind::TooLong:
      return "stream data longer than the limit";
  }
  return "stream error";
}

// Every kind other than Direct reads as "relay".
std::string_view path_kind_name(PathKind k) { return k == PathKind::Direct ? "direct" : "relay"; }

// ---------------------------------------------------------------------------------------------
// SendStream

std::int64_t SendStream::id() const { return st_ ? st_->id : -1; }

namespace {
// Precedence: a recorded stream failure, then the peer's stop code, then a local reset or an
// already requested finish, which both read as ClosedStream.
std::optional<StreamError> send_error(const StreamState& s) {
  if (s.failure) return s.failure;
  if (s.peer_stop) return StreamError{StreamError::Kind::Stopped, *s.peer_stop, std::nullopt};
  if (s.reset_local || s.fin_req) return StreamError{StreamError::Kind::ClosedStream, 0, std::nullopt};
  return std::nullopt;
}
}  // namespace

// The handles are copied into the coroutine frame so the connection and stream state stay alive
// while it is suspended, even if the SendStream is moved from or destroyed.
rt::Task<StreamResult<void>> SendStream::write_all(ByteView data) {
  auto core = core_;
  auto conn = conn_;
  auto st = st_;
  if (!st) co_return std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, std::nullopt});
  std::size_t off = 0;
  // Empty data still runs one pass: it waits for the same conditions and then reports the error or
  // success without queuing anything.
  while (off < data.size() || data.empty()) {
    std::optional<StreamError> err;
    co_await detail::wait_for(st->writers, core->mu, [&] {
      err = send_error(*st);
      // Stopped by the peer: wait for the code, which comes with the stream's close.
      if (!err && st->shut_wr && !st->closed && live(*conn)) return false;
      // With the stream closed, or the connection gone, no stop code is coming, so Stopped is
      // reported with code 0.
      if (!err && st->shut_wr) err = StreamError{StreamError::Kind::Stopped, 0, std::nullopt};
      if (!err && !live(*conn)) err = lost(*conn);
      // Each pass adds at most one 64 KiB chunk after this check, so unacknowledged bytes can
      // exceed the 4 MiB mark by less than one chunk.
      return err.has_value() || st->written - st->acked < kSendHighWater;
    });
    if (err) co_return std::unexpected(*err);
    if (data.empty()) co_return StreamResult<void>{};
    {
      std::lock_guard lock(core->mu);
      std::size_t n = std::min(kWriteChunk, data.size() - off);
      // The bytes are copied into the stream's chunk queue, so the caller's buffer is not used
      // after the call returns.
      st->chunks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(off),
                              data.begin() + static_cast<std::ptrdiff_t>(off + n));
      st->written += n;
      off += n;
    }
    // Sending happens on the I/O thread; the empty task posted for this connection is what makes
    // it look at the new chunks.
    core->post(conn, [](ConnState&) {});
  }
  co_return StreamResult<void>{};
}

StreamResult<void> SendStream::finish() {
  if (!st_) return std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, std::nullopt});
  {
    std::lock_guard lock(core_->mu);
    if (auto e = send_error(*st_)) return std::unexpected(*e);
    if (!live(*conn_)) return std::unexpected(lost(*conn_));
    // Only the request is recorded here; a second finish then fails as ClosedStream through
    // send_error.
    st_->fin_req = true;
  }
  core_->post(conn_, [](ConnState&) {});
  return {};
}

StreamResult<void> SendStream::reset(std::uint64_t code) {
  if (!st_) return std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, std::nullopt});
  {
    std::lock_guard lock(core_->mu);
    // A reset is refused after an earlier local reset, once the FIN is sent and every written byte
    // is acknowledged, or once the stream is closed.
    if (st_->reset_local || (st_->fin_sent && st_->acked >= st_->written) || st_->closed) {
      return std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, std::nullopt});
    }
    if (!live(*conn_)) return std::unexpected(lost(*conn_));
    st_->reset_local = code;
    // Waiting write_all and stopped calls are woken to see the reset; write_all then fails as
    // ClosedStream.
    st_->writers.wake_all();
  }
  core_->post(conn_, [st = st_, code](ConnState& c) {
    // The connection may have closed between releasing the lock and this task running, so liveness
    // is checked again on the I/O thread.
    if (live(c)) ngtcp2_conn_shutdown_stream_write(c.conn, st->id, code);
  });
  return {};
}

rt::Task<StreamResult<std::optional<std::uint64_t>>> SendStream::stopped() {
  auto core = core_;
  auto conn = conn_;
  auto st = st_;
  StreamResult<std::optional<std::uint64_t>> out;
  co_await detail::wait_for(st->writers, core->mu, [&] {
    if (st->peer_stop) {
      out = std::optional<std::uint64_t>(*st->peer_stop);
      return true;
    }
    // No stop is coming once the FIN is sent and all data acknowledged, or once the stream closed
    // without a local reset; that yields an empty optional rather than an error.
    if ((st->fin_sent && st->acked >= st->written) || (st->closed && !st->reset_local)) {
      out = std::optional<std::uint64_t>();
      return true;
    }
    if (st->failure) {
      out = std::unexpected(*st->failure);
      return true;
    }
    if (!live(*conn)) {
      out = std::unexpected(lost(*conn));
      return true;
    }
    return false;
  });
  co_return out;
}

// ---------------------------------------------------------------------------------------------
// RecvStream

std::int64_t RecvStream::id() const { return st_ ? st_->id : -1; }

bool RecvStream::is_early() const {
  std::lock_guard lock(core_->mu);
  return st_->early;
}

// Returns up to max bytes, an empty optional at the clean end of the stream, or an error.
rt::Task<StreamResult<std::optional<Bytes>>> RecvStream::read(std::size_t max) {
  auto core = core_;
  auto conn = conn_;
  auto st = st_;
  if (!st) co_return std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, std::nullopt});
  StreamResult<std::optional<Bytes>> out;
  std::size_t taken = 0;
  co_await detail::wait_for(st->readers, core->mu, [&] {
    if (st->stopped_local) {
      out = std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, std::nullopt});
      return true;
    }
    // A peer reset is checked before buffered data, so unread bytes are not handed out once the
    // stream is reset; a local stop takes precedence over both.
    if (st->reset_recv) {
      out = std::unexpected(StreamError{StreamError::Kind::Reset, *st->reset_recv, std::nullopt});
      return true;
    }
    if (!st->rbuf.empty()) {
      Bytes b;
      // Fast path: a front chunk not yet partly read and no larger than max is moved out whole
      // without copying, and the loop below may top it up from later chunks.
      if (st->rfront == 0 && st->rbuf.front().size() <= max) {
        b = std::move(st->rbuf.front());
        st->rbuf.pop_front();
      } else {
        b.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max, st->buffered())));
      }
      // rfront is the read offset into the front chunk. Example: chunks of 10 and 10 bytes, rfront
      // 4, max 8: six bytes finish the first chunk, which is popped with rfront reset to 0, then
      // two come from the second, leaving rfront 2.
      while (!st->rbuf.empty() && b.size() < max) {
        auto& front = st->rbuf.front();
        std::size_t n = std::min(max - b.size(), front.size() - st->rfront);
        b.insert(b.end(), front.begin() + static_cast<std::ptrdiff_t>(st->rfront),
                 front.begin() + static_cast<std::ptrdiff_t>(st->rfront + n));
        st->rfront += n;
        if (st->rfront == front.size()) {
          st->rbuf.pop_front();
          st->rfront = 0;
        }
      }
      taken = b.size();
      out = std::optional<Bytes>(std::move(b));
      return true;
    }
    // The end of the stream is reported only after every buffered byte has been read.
    if (st->fin_recv) {
      out = std::optional<Bytes>();
      return true;
    }
    if (st->failure) {
      out = std::unexpected(*st->failure);
      return true;
    }
    if (!live(*conn)) {
      out = std::unexpected(lost(*conn));
      return true;
    }
    return false;
  });
  if (taken > 0) {
    // The reader drives flow control: credit goes back only for what the application took.
    core->post(conn, [st, taken](ConnState& c) {
      if (!live(c)) return;
      // Both the stream's and the connection's receive windows grow by exactly the bytes taken.
      ngtcp2_conn_extend_max_stream_offset(c.conn, st->id, taken);
      ngtcp2_conn_extend_max_offset(c.conn, taken);
    });
  }
  co_return out;
}

// Loops over read until out is full; an early end of stream gives FinishedEarly, with the bytes
// already received left in out.
rt::Task<StreamResult<void>> RecvStream::read_exact(std::span<std::uint8_t> out) {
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

// A piece that would take the total past limit fails the whole read as TooLong and drops what was
// gathered; a total exactly equal to limit is accepted.
rt::Task<StreamResult<Bytes>> RecvStream::read_to_end(std::size_t limit) {
  Bytes all;
  for (;;) {
    auto r = co_await read(64 * 1024);
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return all;
    if (all.size() + (*r)->size() > limit) {
      co_return std::unexpected(StreamError{StreamError::Kind::TooLong, 0, std::nullopt});
    }
    all.insert(all.end(), (*r)->begin(), (*r)->end());
  }
}

// A second stop fails as ClosedStream. Buffered unread bytes are discarded, and their count is
// kept for the flow-control credit below.
StreamResult<void> RecvStream::stop(std::uint64_t code) {
  if (!st_) return std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, std::nullopt});
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(core_->mu);
    if (st_->stopped_local) return std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, std::nullopt});
    st_->stopped_local = true;
    dropped = st_->buffered();
    st_->rbuf.clear();
    st_->rfront = 0;
    st_->readers.wake_all();
    // With the connection no longer live the local stop still stands, but nothing is posted to the
    // transport.
    if (!live(*conn_)) return {};
  }
  core_->post(conn_, [st = st_, code, dropped](ConnState& c) {
    if (!live(c)) return;
    ngtcp2_conn_shutdown_stream_read(c.conn, st->id, code);
    // The discarded bytes were never read, so their credit is returned at connection level only;
    // the stream's read side is being shut.
    if (dropped > 0) ngtcp2_conn_extend_max_offset(c.conn, dropped);
  });
  return {};
}

// ---------------------------------------------------------------------------------------------
// Connection

namespace detail {

// Every handle of one connection shares one ConnRef. conn->user is weak, so the ConnRef's
// destructor runs when the last handle goes; callers hold mu, as the shared weak pointer requires.
std::shared_ptr<ConnRef> Core::user_ref(const std::shared_ptr<Core>& core, const std::shared_ptr<ConnState>& conn) {
  auto ref = conn->user.lock();
  if (!ref) {
    ref = std::make_shared<ConnRef>(ConnRef{core, conn});
    conn->user = ref;
  }
  return ref;
}

ConnRef::~ConnRef() {
  core->post(conn, [](ConnState& c) {
    // Checked on the I/O thread because user_ref may have made a new ConnRef after this one died;
    // the connection is closed only if no handle exists when the task runs.
    if (c.user.expired()) c.core->close_conn(c, CloseReason{CloseReason::Kind::LocallyClosed, 0, ""}, 0, "");
  });
}

}  // namespace detail

EndpointId Connection::remote_id() const {
  std::lock_guard lock(core_->mu);
  // Before the peer's identity is known, the id that was dialled is returned.
  return conn_->remote.value_or(conn_->expected);
}

// stable_id is read without the lock.
std::uint64_t Connection::stable_id() const { return conn_->stable_id; }

std::string Connection::alpn() const {
  std::lock_guard lock(core_->mu);
  return conn_->alpn;
}

namespace {
std::pair<SendStream, RecvStream> make_pair_for(const std::shared_ptr<Core>& core, const std::shared_ptr<ConnState>& conn,
                                                const std::shared_ptr<StreamState>& st);
}

rt::Task<StreamResult<std::pair<SendStream, RecvStream>>> Connection::open_bi() {
  auto core = core_;
  auto conn = conn_;
  auto po = std::make_shared<detail::PendingOpen>();
  {
    std::lock_guard lock(core->mu);
    if (!live(*conn)) co_return std::unexpected(lost(*conn));
    conn->opens.push_back(po);
  }
  core->post(conn, [](ConnState& c) {
    if (live(c)) c.core->process_opens(c);
  });
  try {
    // The I/O thread fills the pending open and sets done, which ends this wait.
    co_await detail::wait_for(conn->open_waiters, core->mu, [&] { return po->done; });
  } catch (...) {
    std::lock_guard lock(core->mu);
    po->cancelled = true;
    throw;
  }
  if (po->error) co_return std::unexpected(*po->error);
  co_return make_pair_for(core, conn, po->stream);
}

rt::Task<StreamResult<std::pair<SendStream, RecvStream>>> Connection::accept_bi() {
  auto core = core_;
  auto conn = conn_;
  std::shared_ptr<StreamState> st;
  StreamError err;
  co_await detail::wait_for(conn->accept_waiters, core->mu, [&] {
    // Streams queued before the connection died are still handed out; the lost-connection error
    // comes only once the queue is empty.
    if (!conn->incoming.empty()) {
      st = conn->incoming.front();
      conn->incoming.pop_front();
      return true;
    }
    if (!live(*conn)) {
      err = lost(*conn);
      return true;
    }
    return false;
  });
  if (!st) co_return std::unexpected(err);
  co_return make_pair_for(core, conn, st);
}

namespace {
std::pair<SendStream, RecvStream> make_pair_for(const std::shared_ptr<Core>& core, const std::shared_ptr<ConnState>& conn,
                                                const std::shared_ptr<StreamState>& st) {
  std::pair<SendStream, RecvStream> p;
  // Both halves share one stream state.
  std::shared_ptr<detail::ConnRef> ref;
  {
    std::lock_guard lock(core->mu);
    ref = Core::user_ref(core, conn);
  }
  Core::fill_stream(p.first, core, conn, st, ref);
  Core::fill_stream(p.second, core, conn, st, ref);
  return p;
}
}  // namespace

void Connection::close(std::uint64_t code, std::string_view reason) {
  if (!conn_) return;
  // Closing runs on the I/O thread; a handle with no connection does nothing.
  core_->post(conn_, [code, r = std::string(reason)](ConnState& c) {
    c.core->close_conn(c, CloseReason{CloseReason::Kind::LocallyClosed, code, r}, code, r);
  });
}

std::optional<CloseReason> Connection::close_reason() const {
  std::lock_guard lock(core_->mu);
  return conn_->reason;
}

rt::Task<CloseReason> Connection::closed() const {
  auto core = core_;
  auto conn = conn_;
  // Resolves only once a close reason is recorded, and returns that reason.
  co_await detail::wait_for(conn->closed_waiters, core->mu, [&] { return conn->reason.has_value(); });
  std::lock_guard lock(core->mu);
  co_return *conn->reason;
}

PathKind Connection::path_kind() const {
  std::lock_guard lock(core_->mu);
  // Without a transport the path reads as Direct.
  return conn_->transport ? conn_->transport->kind() : PathKind::Direct;
}

std::vector<PathInfo> Connection::paths() const {
  std::lock_guard lock(core_->mu);
  std::vector<PathInfo> out;
  if (conn_->transport) out.push_back({conn_->transport->kind(), true, conn_->transport->describe(conn_->remote_addr)});
  return out;
}

std::chrono::microseconds Connection::rtt() const {
  // A relaxed atomic load, taken without mu.
  auto us = conn_->rtt_us.load(std::memory_order_relaxed);
  return std::chrono::microseconds(us);
}

bool Connection::is_0rtt() const {
  std::lock_guard lock(core_->mu);
  // Tells whether early data was attempted, not whether the peer accepted it; zero_rtt_accepted
  // waits for that.
  return conn_->early_attempted;
}

rt::Task<bool> Connection::zero_rtt_accepted() const {
  auto core = core_;
  auto conn = conn_;
  co_await detail::wait_for(conn->hs_waiters, core->mu, [&] { return conn->phase != Phase::Handshaking; });
  std::lock_guard lock(core->mu);
  // Still unknown after the handshake phase counts as not accepted.
  co_return conn->early_accepted.value_or(false);
}

// ---------------------------------------------------------------------------------------------
// Endpoint

const EndpointId& Endpoint::id() const { return core_->key.public_key(); }
const SecretKey& Endpoint::secret_key() const { return core_->key; }

std::vector<SocketAddr> Endpoint::bound_sockets() const {
  std::lock_guard lock(core_->mu);
  return core_->bound;
}

EndpointAddr Endpoint::current_addr() const {
  std::lock_guard lock(core_->mu);
  EndpointAddr a(core_->key.public_key());
  for (auto& b : core_->bound) {
    // Wildcard binds are left out, so with the default binds only external addresses are listed;
    // externals are added without duplicates.
    if (!b.is_unspecified()) a.direct_addrs.push_back(b);
  }
  for (auto& e : core_->external) {
    if (std::find(a.direct_addrs.begin(), a.direct_addrs.end(), e) == a.direct_addrs.end()) a.direct_addrs.push_back(e);
  }
  return a;
}

void Endpoint::add_external_addrs(const std::vector<SocketAddr>& addrs) {
  std::lock_guard lock(core_->mu);
  // Addresses added while the endpoint is closing or closed are ignored.
  if (core_->closed || core_->closing) return;
  for (auto& a : addrs) {
    if (std::find(core_->external.begin(), core_->external.end(), a) == core_->external.end()) {
      core_->external.push_back(a);
    }
  }
}

bool Endpoint::is_closed() const {
  std::lock_guard lock(core_->mu);
  return core_->closing || core_->closed;
}

rt::Task<void> Endpoint::close() {
  auto core = core_;
  // begin_close runs on the I/O thread under mu; the caller then waits until the core is marked
  // closed.
  asio::post(core->io, [c = core.get()] {
    std::lock_guard lock(c->mu);
    c->begin_close();
  });
  co_await detail::wait_for(core->close_waiters, core->mu, [&] { return core->closed; });
}

namespace {

rt::Task<std::expected<Connection, ConnectError>> do_connect(std::shared_ptr<Core> core, EndpointAddr addr,
                                                            std::string alpn, bool want_0rtt) {
  // ALPN names must be 1 to 255 bytes long, as TLS requires.
  if (alpn.empty() || alpn.size() > 255) {
    co_return std::unexpected(ConnectError{ConnectErrorKind::InvalidAddr, "invalid application protocol name", {}});
  }
  std::vector<detail::Addr> remotes;
  bool resumable = false;
  {
    std::lock_guard lock(core->mu);
    if (core->closing || core->closed) {
      co_return std::unexpected(ConnectError{ConnectErrorKind::EndpointClosed, "endpoint closed", {}});
    }
    if (addr.id == core->key.public_key()) {
      co_return std::unexpected(ConnectError{ConnectErrorKind::InvalidAddr, "connecting to ourself is not supported", {}});
    }
    resumable = core->tickets.contains(addr.id);
    for (auto& d : addr.direct_addrs) {
      // Addresses with port 0 or an unspecified IP are skipped, as are those of a family with no
      // direct transport; duplicates are dropped.
      if (d.port == 0 || d.is_unspecified()) continue;
      bool reachable = std::any_of(core->transports.begin(), core->transports.end(), [&](auto& t) {
        return t->kind() == PathKind::Direct && (t->local().ss.ss_family == AF_INET6) == d.v6;
      });
      auto r = detail::Addr::from(d);
      if (reachable && std::find(remotes.begin(), remotes.end(), r) == remotes.end()) remotes.push_back(r);
    }
  }
  if (remotes.empty()) {
    co_return std::unexpected(
        ConnectError{ConnectErrorKind::NoAddress, fmt::format("no usable address to reach {}", addr.id.fmt_short()), {}});
  }
  // Early data goes down one path (the ticket is single-use); otherwise every given address is
  // tried at once and the first handshake wins.
  bool early = want_0rtt && resumable;
  if (early) remotes.resize(1);

  // Each dialled connection keeps this queue as its dial_group, and the coroutine waits on it.
  auto group = std::make_shared<detail::WaitQueue>();
  auto conns = std::make_shared<std::vector<std::shared_ptr<ConnState>>>();
  // Shared flags, because the posted dial task and the waiting coroutine each hold them.
  auto started = std::make_shared<bool>(false);
  auto cancelled = std::make_shared<bool>(false);
  asio::post(core->io, [c = core.get(), id = addr.id, remotes, alpn, early, conns, started, cancelled, group] {
    std::lock_guard lock(c->mu);
    for (auto& r : remotes) {
      if (c->closing || *cancelled) break;
      detail::Transport* t = nullptr;
      for (auto& tr : c->transports) {
        // The first direct transport of the address's family is used for it.
        if (tr->kind() == PathKind::Direct && tr->local().ss.ss_family == r.ss.ss_family) {
          t = tr.get();
          break;
        }
      }
      if (t == nullptr) continue;
      // A failed dial returns nothing and that address is skipped.
      if (auto conn = c->dial(id, r, *t, alpn, early)) {
        conn->dial_group = group;
        conns->push_back(conn);
        c->flush(*conn);
      }
    }
    *started = true;
    // started is set only after every dial, so settled cannot mistake a not-yet-filled list for
    // all attempts having failed.
    group->wake_all();
  });
  std::shared_ptr<ConnState> winner;
  // The winner is the first unclosed attempt that has left the handshake or, when using early
  // data, has attempted it, so a 0-RTT connect can return before the handshake completes; with
  // none pending and no winner, the connect has failed.
  auto settled = [&] {
    if (!*started) return false;
    bool pending = false;
    for (auto& c : *conns) {
      if (c->reason) continue;
      if (c->phase != Phase::Handshaking || (c->early_attempted && early)) {
        winner = c;
        return true;
      }
      pending = true;
    }
    return !pending;
  };
  // Closes every attempt except keep; callers hold mu.
  auto abandon = [&](const std::shared_ptr<ConnState>& keep, std::string why) {
    for (auto& c : *conns) {
      if (c == keep) continue;
      core->post(c, [why](ConnState& c) {
        c.core->close_conn(c, CloseReason{CloseReason::Kind::LocallyClosed, 0, why}, 0, why);
      });
    }
  };
  try {
    co_await detail::wait_for(*group, core->mu, settled);
  } catch (...) {
    // The caller gave up: abandon every attempt.
    std::lock_guard lock(core->mu);
    *cancelled = true;
    abandon(nullptr, "connect cancelled");
    throw;
  }
  std::shared_ptr<ConnState> failed;
  {
    std::lock_guard lock(core->mu);
    if (winner) {
      abandon(winner, "another path won");
    } else if (!conns->empty()) {
      // The first attempt is reported unless a later one ended for a reason other than a timeout.
      // Example: A timed out and B was refused, so B's error is reported.
      failed = conns->front();
      for (auto& c : *conns) {
        // A refusal by the peer tells more than a timeout on another path.
        if (c->reason && c->reason->kind != CloseReason::Kind::TimedOut) failed = c;
      }
    }
  }
  if (!winner) {
    // No attempt could be dialled at all.
    if (!failed) co_return std::unexpected(ConnectError{ConnectErrorKind::Handshake, "failed to start the connection", {}});
    std::lock_guard lock(core->mu);
    co_return std::unexpected(connect_error(*failed));
  }
  Connection out;
  Core::fill_conn(out, core, winner);
  co_return out;
}

}  // namespace

rt::Task<std::expected<Connection, ConnectError>> Endpoint::connect(EndpointAddr addr, std::string alpn) {
  return do_connect(core_, std::move(addr), std::move(alpn), false);
}

rt::Task<std::expected<Connection, ConnectError>> Endpoint::connect_0rtt(EndpointAddr addr, std::string alpn) {
  return do_connect(core_, std::move(addr), std::move(alpn), true);
}

void Endpoint::set_alpns(std::vector<std::string> alpns) {
  std::lock_guard lock(core_->mu);
  core_->alpns = std::move(alpns);
}

std::vector<std::string> Endpoint::alpns() const {
  std::lock_guard lock(core_->mu);
  return core_->alpns;
}

rt::Task<std::optional<Connection>> Endpoint::accept() {
  auto core = core_;
  std::shared_ptr<ConnState> conn;
  co_await detail::wait_for(core->accept_waiters, core->mu, [&] {
    if (!core->accept_queue.empty()) {
      conn = core->accept_queue.front();
      core->accept_queue.pop_front();
      return true;
    }
    // Queued connections are still handed out after closing begins; only an empty queue then
    // yields no connection.
    return core->closing || core->closed;
  });
  if (!conn) co_return std::nullopt;
  Connection out;
  Core::fill_conn(out, core, conn);
  co_return out;
}

bool Endpoint::has_session_ticket(const EndpointId& peer) const {
  std::lock_guard lock(core_->mu);
  return core_->tickets.contains(peer);
}

EndpointMetrics Endpoint::metrics() const {
  EndpointMetrics m;
  // Each counter is read on its own, so the figures are not one consistent snapshot.
  m.actor_tick_main = core_->tick.load(std::memory_order_relaxed);
  m.connections_opened = core_->connections_opened.load(std::memory_order_relaxed);
  m.connections_accepted = core_->connections_accepted.load(std::memory_order_relaxed);
  m.datagrams_received = core_->datagrams_received.load(std::memory_order_relaxed);
  m.datagrams_sent = core_->datagrams_sent.load(std::memory_order_relaxed);
  return m;
}

// ---------------------------------------------------------------------------------------------
// Builder

Builder& Builder::alpns(std::vector<std::string> list) {
  alpns_ = std::move(list);
  return *this;
}
Builder& Builder::bind_addr(SocketAddr addr) {
  binds_.push_back(addr);
  return *this;
}
Builder& Builder::transport_config(TransportConfig cfg) {
  transport_ = cfg;
  return *this;
}

Result<Endpoint, BindErrorKind> Builder::bind() {
  for (auto& a : alpns_) {
    if (a.empty() || a.size() > 255) return fail(BindErrorKind::InvalidAddr, std::string("invalid application protocol name"));
  }
  auto binds = binds_;
  // With no explicit binds, the IPv4 and IPv6 wildcards on port 0 are used, letting the system
  // pick ports.
  if (binds.empty()) binds = {SocketAddr::v4_any(0), SocketAddr::v6_any(0)};
  auto core = std::make_shared<Core>(key_, transport_, alpns_);
  if (auto r = core->init_tls(); !r) return std::unexpected(r.error());
  for (auto& b : binds) {
    auto t = detail::UdpTransport::open(*core, b);
    // Any bind failure fails the whole endpoint; the partly built core is dropped.
    if (!t) return std::unexpected(t.error());
    // The address actually bound is recorded, including the port the system chose.
    core->bound.push_back((*t)->local().to_socket_addr());
    core->transports.push_back(std::move(*t));
  }
  // Started only after all transports are added.
  core->start();
  Endpoint ep;
  ep.core_ = std::move(core);
  return ep;
}

}  // namespace quillmet::quic

namespace quillmet::quic::testing {

void inject_datagram(const Endpoint& ep, const SocketAddr& from, ByteView data) {
  auto core = ep.core_;
  std::promise<void> done;
  auto fut = done.get_future();
  Bytes copy(data.begin(), data.end());
  // The task uses the caller's locals by reference; fut.wait() keeps them alive until it has
  // signalled done.
  asio::post(core->io, [&core, &done, &copy, from] {
    {
      std::lock_guard lock(core->mu);
      if (!core->transports.empty()) {
        // The datagram is fed to the first transport only, then every touched connection is
        // flushed.
        core->on_datagram(*core->transports.front(), detail::Addr::from(from), copy.data(), copy.size());
        core->flush_touched();
      }
    }
    done.set_value();
  });
  fut.wait();
}

struct IoHold::State {
  std::promise<void> parked, go;
  bool released = false;
};

void IoHold::release() {
  // The released flag makes repeated releases harmless, since the promise may be set only once.
  if (!st_ || st_->released) return;
  st_->released = true;
  st_->go.set_value();
}

IoHold hold_io(const Endpoint& ep) {
  IoHold h;
  h.st_ = std::make_shared<IoHold::State>();
  auto parked = h.st_->parked.get_future();
  // The posted task signals parked, then blocks the I/O thread until release sets go.
  asio::post(ep.core_->io, [st = h.st_] {
    auto go = st->go.get_future();
    st->parked.set_value();
    go.wait();
  });
  // Returns only once the I/O thread is parked, so no transport work runs until release.
  parked.wait();
  return h;
}

}  // namespace quillmet::quic::testing
