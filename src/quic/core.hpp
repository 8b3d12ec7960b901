/*
 * Holds the engine's state: one Core per endpoint owns the io_context and its thread, the TLS
 * credentials, the transports and every ConnState, and each ConnState wraps an ngtcp2 connection,
 * its GnuTLS session and its streams. Datagrams arrive through a Transport into Core::on_datagram,
 * and Core's by_cid map, filled through register_cid, links connection IDs to their ConnState.
 * Stream data is buffered in StreamState, whose WaitQueues wake user tasks waiting on it. Calls
 * from other threads go through Core::post, which runs the work on the I/O thread under mu and
 * then flushes that connection.
 */
#pragma once
// Internal to src/quic: the engine behind the public handles. Includes ngtcp2, GnuTLS and Asio.

#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "quic/endpoint.hpp"
#include "rt/wait_queue.hpp"

namespace quillmet::quic::detail {

namespace asio = boost::asio;
using rt::detail::WaitQueue;

// Waits until pred (run under mu) holds. A wake-up hands nothing over, so pred is checked again
// after every one.
template <class Pred>
rt::Task<void> wait_for(WaitQueue& q, std::mutex& mu, Pred pred) {
  for (;;) {
    bool ok = false;
    // The lambda stores pred's result in ok as well as returning it, so after the wait the loop
    // knows whether it ended because pred held or must wait again.
    co_await q.wait(mu, [&] { return ok = pred(); });
    if (ok) co_return;
  }
}

// A socket address in kernel form; len says how many bytes of ss are meaningful, and from and
// to_socket_addr convert to and from SocketAddr.
struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  static Addr from(const SocketAddr& a);
  SocketAddr to_socket_addr() const;
  bool operator==(const Addr& o) const;
};

// Declared ahead so transports can keep a Core reference.
struct Core;

// Moves packets for the paths whose local address it owns. A direct UDP socket is one; a relay
// client feeding label addresses to the stack is another.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual PathKind kind() const = 0;
  virtual const Addr& local() const = 0;
  // segment < len: equal-sized packets sent as one batch. False: would block; the batch is
  // kept and Core::on_writable follows once it went out.
  virtual bool send(const Addr& remote, const std::uint8_t* data, std::size_t len, std::size_t segment) = 0;
  virtual bool blocked() const = 0;
  virtual std::string describe(const Addr& remote) const = 0;
  virtual void start() = 0;
  virtual void close() = 0;
};

// A direct path over one Asio UDP socket; the constructor is private, so open is the only way to
// create one.
class UdpTransport final : public Transport {
 public:
  static Result<std::unique_ptr<UdpTransport>, BindErrorKind> open(Core& core, const SocketAddr& want);
  PathKind kind() const override { return PathKind::Direct; }
  const Addr& local() const override { return local_; }
  bool send(const Addr& remote, const std::uint8_t* data, std::size_t len, std::size_t segment) override;
  bool blocked() const override { return blocked_; }
  std::string describe(const Addr& remote) const override { return "ip:" + remote.to_socket_addr().to_string(); }
  void start() override;
  void close() override;

 private:
  UdpTransport(Core& core, asio::ip::udp::socket sock, Addr local);
  void arm_read();
  void drain();
  void wait_writable();
  bool try_send(const Addr& remote, const std::uint8_t* data, std::size_t len, std::size_t segment);

  Core& core_;
  asio::ip::udp::socket sock_;
  Addr local_;
  bool gso_ = true;
  bool gro_ = false;
  bool closed_ = false;
  bool blocked_ = false;
  // The batch that send kept on would-block, with pending_remote_ and pending_seg_, so it can
  // later go out unchanged.
  Bytes pending_;
  Addr pending_remote_;
  std::size_t pending_seg_ = 0;
  // Allocated once per transport and reused for every read.
  std::vector<std::uint8_t> rbuf_ = std::vector<std::uint8_t>(65536);
};

// A stored session ticket for one peer, together with the peer's transport parameters; QUIC needs
// a client to reuse remembered parameters when it sends 0-RTT data.
struct Ticket {
  Bytes data;
  struct {
    std::uint64_t initial_max_streams_bidi, initial_max_streams_uni, initial_max_stream_data_bidi_local,
        initial_max_stream_data_bidi_remote, initial_max_stream_data_uni, initial_max_data, active_connection_id_limit,
        max_datagram_frame_size;
  } params{};
};

struct StreamState {
  std::int64_t id = -1;
  bool local = false;
  // send side
  std::deque<Bytes> chunks;  // kept until acknowledged: the stack does not copy stream data
  // Stream offset of the first byte in chunks.front(), which lets an acknowledged offset be
  // matched to the chunks that may be dropped.
  std::uint64_t chunks_base = 0;
  // Byte counts along the send path: handed over by the user, passed to the stack, and
  // acknowledged by the peer.
  std::uint64_t written = 0, sent = 0, acked = 0;
  bool fin_req = false, fin_sent = false, shut_wr = false;
  std::optional<std::uint64_t> reset_local, peer_stop;
  // receive side
  std::deque<Bytes> rbuf;
  // Bytes of rbuf.front() already consumed by reads.
  std::size_t rfront = 0;
  bool fin_recv = false, stopped_local = false, early = false;
  std::optional<std::uint64_t> reset_recv;
  bool closed = false;
  std::optional<StreamError> failure;
  WaitQueue readers, writers;

  // Counts unread bytes: for chunks of 10 and 5 bytes with rfront 4, the loop gives 15 and the
  // result is 11.
  std::uint64_t buffered() const {
    std::uint64_t n = 0;
    for (auto& b : rbuf) n += b.size();
    return n - rfront;
  }
  // Both sides are woken so that each waiter checks the state again.
  void wake_all() {
    readers.wake_all();
    writers.wake_all();
  }
};

// One open_bi request queued in ConnState::opens; done, stream and error carry its outcome, and
// cancelled marks a request whose waiter gave up.
struct PendingOpen {
  bool done = false, cancelled = false;
  std::shared_ptr<StreamState> stream;
  std::optional<StreamError> error;
};

enum class Phase { Handshaking, Established, Closing, Draining, Closed };

// The user's hold on a connection, shared by the Connection and stream handles; its destructor
// runs once the last of them is gone.
struct ConnRef {
  std::shared_ptr<Core> core;
  std::shared_ptr<ConnState> conn;
  ~ConnRef();
};

struct ConnState : std::enable_shared_from_this<ConnState> {
  explicit ConnState(asio::io_context& io) : timer(io) {}
  ~ConnState();
  void release_streams();

  Core* core = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  // ngtcp2_crypto's hook for reaching the ngtcp2_conn from inside TLS callbacks.
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  // Set from Core::next_stable_id; it is what Connection::stable_id reports.
  std::uint64_t stable_id = 0;
  EndpointId expected;
  std::optional<EndpointId> remote;
  std::string alpn;
  Transport* transport = nullptr;
  Addr local_addr, remote_addr;
  ngtcp2_path path{};
  asio::steady_timer timer;
  bool timer_armed = false;
  ngtcp2_tstamp armed_at = UINT64_MAX;
  Phase phase = Phase::Handshaking;
  std::optional<CloseReason> reason;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming;
  std::deque<std::shared_ptr<PendingOpen>> opens;
  bool opens_dirty = false;
  WaitQueue hs_waiters, open_waiters, accept_waiters, closed_waiters;
  bool early_attempted = false;
  std::optional<bool> early_accepted;
  // String forms of the connection IDs this connection has registered in Core::by_cid.
  std::vector<std::string> cids;
  Bytes close_pkt;
  int close_resends = 0;
  // Atomic so it can be read from any thread without taking mu.
  std::atomic<std::int64_t> rtt_us{0};
  // Weak, so the connection never keeps its own user reference alive; user_ref can reuse the
  // existing ConnRef while handles still hold it.
  std::weak_ptr<ConnRef> user;
  std::shared_ptr<WaitQueue> dial_group;  // the racing connect waiting on this attempt
  // touched marks that the connection is already in Core::touched, so flush_touched sees it once
  // per round.
  bool touched = false, want_writable = false, flush_posted = false, refuse_after_handshake = false;
};

struct Core : std::enable_shared_from_this<Core> {
  Core(SecretKey k, TransportConfig c, std::vector<std::string> a);
  ~Core();

  Result<void, BindErrorKind> init_tls();
  void start();

  // All below run on the I/O thread with mu held.
  Transport* transport_for(const Addr& local);
  std::shared_ptr<ConnState> dial(const EndpointId& peer, const Addr& remote, Transport& t, const std::string& alpn,
                                  bool want_0rtt);
  void on_datagram(Transport& t, const Addr& remote, const std::uint8_t* data, std::size_t len);
  void flush_touched();
  void on_writable(Transport& t);
  void flush(ConnState& c);
  void process_opens(ConnState& c);
  void close_conn(ConnState& c, CloseReason r, std::uint64_t code, const std::string& reason);
  void begin_close();
  void register_cid(ConnState& c, std::string cid);
  void unregister_cid(ConnState& c, const std::string& cid);
  bool on_handshake_completed(ConnState& c);
  void on_stream_data(ConnState& c, std::int64_t sid, std::uint32_t flags, const std::uint8_t* data, std::size_t len);
  void touch(ConnState& c);

  // The one user reference of a connection (mu held by the caller).
  static std::shared_ptr<ConnRef> user_ref(const std::shared_ptr<Core>& core, const std::shared_ptr<ConnState>& conn);
  // A template because SendStream and RecvStream have the same private fields and both befriend
  // Core.
  template <class H>
  static void fill_stream(H& h, const std::shared_ptr<Core>& core, const std::shared_ptr<ConnState>& conn,
                          const std::shared_ptr<StreamState>& st, std::shared_ptr<ConnRef> ref) {
    h.core_ = core;
    h.conn_ = conn;
    h.st_ = st;
    h.ref_ = std::move(ref);
  }
  // Locks mu itself, so callers must not hold it: std::mutex is not recursive.
  static void fill_conn(Connection& h, const std::shared_ptr<Core>& core, const std::shared_ptr<ConnState>& conn) {
    h.core_ = core;
    h.conn_ = conn;
    std::lock_guard lock(core->mu);
    h.ref_ = user_ref(core, conn);
  }

  // Runs fn on the I/O thread with mu held.
  template <class F>
  void post(std::shared_ptr<ConnState> c, F fn) {
    // Capturing c by shared pointer keeps the ConnState alive until the posted work runs, even if
    // every other owner has let go.
    asio::post(io, [this, c = std::move(c), fn = std::move(fn)]() mutable {
      std::lock_guard lock(mu);
      fn(*c);
      // Flushing right after fn sends at once whatever fn queued, instead of waiting for the next
      // event on that connection.
      flush(*c);
    });
  }

  // Members used by the callbacks; the io_context comes first so it is destroyed last.
  asio::io_context io;
  // Stops io.run() from returning while there is no work; it is optional so it can be reset, which
  // lets the loop end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::mutex mu;
  SecretKey key;
  TransportConfig cfg;
  std::vector<std::string> alpns;
  std::vector<std::unique_ptr<Transport>> transports;
  std::vector<SocketAddr> bound;
  std::vector<SocketAddr> external;
  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::set<std::shared_ptr<ConnState>> conns;
  std::deque<std::shared_ptr<ConnState>> accept_queue;
  WaitQueue accept_waiters, close_waiters;
  // Session tickets per peer, used for 0-RTT dials and for has_session_ticket.
  std::map<EndpointId, Ticket> tickets;
  std::map<std::string, std::int64_t> replay_seen;
  bool closing = false, closed = false, shutting_down = false;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_datum_t ticket_key{};
  gnutls_anti_replay_t anti_replay = nullptr;
  asio::steady_timer heartbeat;
  std::uint64_t next_stable_id = 0;
  std::vector<std::shared_ptr<ConnState>> touched;
  // Scratch space for building outgoing batches, shared by all connections; this works only
  // because every send runs on the I/O thread under mu.
  std::vector<std::uint8_t> batch_ = std::vector<std::uint8_t>(65 * 1452);
  // Atomic so the counters can be read without mu.
  std::atomic<std::uint64_t> tick{0}, connections_opened{0}, connections_accepted{0}, datagrams_received{0},
      datagrams_sent{0};

 private:
  std::shared_ptr<ConnState> new_conn(bool server);
  std::shared_ptr<ConnState> accept_initial(Transport& t, const Addr& remote, const std::uint8_t* data, std::size_t len);
  void fill_callbacks(ngtcp2_callbacks& cb, bool server);
  void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p);
  bool setup_tls(ConnState& c, const std::string* client_alpn, const Ticket* ticket);
  void set_path(ConnState& c, Transport& t, const Addr& remote);
  void read_packet(ConnState& c, Transport& t, const Addr& remote, const std::uint8_t* data, std::size_t len);
  void on_conn_error(ConnState& c, int rv);
  void set_reason(ConnState& c, CloseReason r);
  void send_close(ConnState& c, const ngtcp2_connection_close_error& ccerr);
  void enter_closing(ConnState& c);
  void enter_draining(ConnState& c, CloseReason r);
  void arm_end(ConnState& c);
  void finalize(ConnState& c);
  void arm_timer(ConnState& c);
  void on_timer(ConnState& c);
  void finish_close();
  void arm_heartbeat();
};

}  // namespace quillmet::quic::detail
