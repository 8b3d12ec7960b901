// The transport engine: ngtcp2 connections, GnuTLS sessions, UDP sockets and the I/O thread.
// Every ngtcp2 and GnuTLS call happens on the endpoint's I/O thread with `Core::mu` held; user
// handles take `mu` only to touch stream buffers and flags, then post work to the I/O thread.
// The transport clock is the real steady clock on purpose: QUIC timers must follow wall time.

#include "quic/core.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include <openssl/rand.h>

#include <boost/asio/ip/v6_only.hpp>

#include "logging/log.hpp"

namespace quillmet::quic::detail {
namespace {

constexpr logging::Target kLog{"quillmet::quic::core"};

// Length of every connection id this endpoint generates for dial and accept_initial. on_datagram
// also passes it to ngtcp2_pkt_decode_version_cid as the short-header destination id length, so
// the two must stay equal or incoming packets stop matching entries in by_cid.
constexpr std::size_t kCidLen = 18;
// Largest UDP payload ngtcp2 may write per packet in flush and send_close. flush also divides the
// send quantum by it to get a packet budget.
constexpr std::size_t kMaxPkt = 1452;
// A GSO send carries at most 64 KiB.
constexpr std::size_t kMaxBatch = 65535 / kMaxPkt;
// Once accept_queue holds this many handshaken connections, on_handshake_completed marks further
// inbound connections for refusal.
constexpr std::size_t kAcceptBacklog = 64;
// Upper bound on the closing or draining wait in arm_end while the whole endpoint is shutting
// down.
constexpr auto kCloseGrace = std::chrono::milliseconds(500);
// GnuTLS priority string: TLS 1.3 only, with middlebox compatibility mode off, AES-128-GCM,
// AES-256-GCM or ChaCha20-Poly1305 as ciphers, and X25519 or P-256 for key exchange.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1";

// Nanoseconds since the steady clock's epoch. arm_timer turns ngtcp2 expiry stamps back into
// steady_clock time points using the same epoch, so both must use this clock.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Throws std::runtime_error if the OpenSSL generator reports failure. The length is narrowed to
// int for RAND_bytes.
void random_bytes(std::uint8_t* dest, std::size_t len) {
  if (RAND_bytes(dest, static_cast<int>(len)) != 1) throw std::runtime_error("random source failed");
}

// The raw id bytes become the map key without encoding. Ids containing zero bytes still compare
// correctly because the length is explicit.
std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Addresses

Addr Addr::from(const SocketAddr& a) {
  // len is set to the exact sockaddr size of the family. bind, sendmsg and operator== all rely on
  // that length rather than on sizeof(sockaddr_storage).
  Addr out;
  if (a.v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&out.ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    std::memcpy(&s->sin6_addr, a.ip.data(), 16);
    // The scope id is carried over so link-local IPv6 peers stay reachable on the right interface.
    s->sin6_scope_id = a.scope_id;
    out.len = sizeof(sockaddr_in6);
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&out.ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.ip.data(), 4);
    out.len = sizeof(sockaddr_in);
  }
  return out;
}

// Any family other than AF_INET6 is read as IPv4. v6 is left at its default and scope_id is not
// set for that case.
SocketAddr Addr::to_socket_addr() const {
  SocketAddr a;
  if (ss.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    a.v6 = true;
    std::memcpy(a.ip.data(), &s->sin6_addr, 16);
    a.port = ntohs(s->sin6_port);
    a.scope_id = s->sin6_scope_id;
  } else {
    auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(a.ip.data(), &s->sin_addr, 4);
    a.port = ntohs(s->sin_port);
  }
  return a;
}

// Equality is a byte compare of the first len bytes. The same host and port still differ if the
// scope id differs, or if one side is an IPv4-mapped IPv6 address and the other plain IPv4.
bool Addr::operator==(const Addr& o) const {
  return len == o.len && std::memcmp(&ss, &o.ss, len) == 0;
}

// ---------------------------------------------------------------------------------------------
// UDP transport

UdpTransport::UdpTransport(Core& core, asio::ip::udp::socket sock, Addr local)
    : core_(core), sock_(std::move(sock)), local_(local) {}

// Opens a non-blocking UDP socket bound to `want`. It asks for 4 MiB kernel buffers and tries to
// enable receive offload (GRO). When port 0 was requested, the bound port is read back with
// getsockname, so local() holds the real address. Only open and bind failures are reported; option
// failures are ignored.
Result<std::unique_ptr<UdpTransport>, BindErrorKind> UdpTransport::open(Core& core, const SocketAddr& want) {
  boost::system::error_code ec;
  asio::ip::udp::socket sock(core.io);
  auto proto = want.v6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
  sock.open(proto, ec);
  if (ec) return fail(BindErrorKind::Io, "failed to open UDP socket for {}: {}", want, ec.message());
  // IPv6 sockets are made v6-only so they never also receive IPv4 traffic. A failure to set this
  // is not checked.
  if (want.v6) sock.set_option(asio::ip::v6_only(true), ec);
  int fd = sock.native_handle();
  // The kernel may cap these sizes. Both setsockopt results are ignored.
  int bufsize = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  Addr a = Addr::from(want);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0) {
    return fail(BindErrorKind::Io, "failed to bind {}: {}", want, std::strerror(errno));
  }
  sock.non_blocking(true, ec);
  // getsockname needs the buffer capacity in len on entry and writes the actual address length
  // back into it.
  Addr bound;
  bound.len = sizeof(bound.ss);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound.ss), &bound.len);
  int on = 1;
  auto t = std::unique_ptr<UdpTransport>(new UdpTransport(core, std::move(sock), bound));
  // gro_ records only whether the kernel accepted the option. drain reads segment sizes from the
  // control message either way.
  t->gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  return t;
}

// Starts the read loop. Core::start calls it before the I/O thread runs io.
void UdpTransport::start() { arm_read(); }

// closed_ is set before the socket closes so that any wait handler that still completes without
// error returns at once.
void UdpTransport::close() {
  closed_ = true;
  boost::system::error_code ec;
  sock_.close(ec);
}

// Each readable event runs one drain and then re-arms. The loop ends when the socket is closed, or
// on any wait error such as cancellation.
void UdpTransport::arm_read() {
  if (closed_) return;
  sock_.async_wait(asio::ip::udp::socket::wait_read, [this](boost::system::error_code ec) {
    if (ec || closed_) return;
    drain();
    arm_read();
  });
}

// Holds mu for the whole batch. It reads up to 64 datagrams per wakeup and stops early at the
// first recvmsg error, which includes EAGAIN once the queue is empty. Connections touched by these
// packets are flushed once at the end rather than once per packet.
void UdpTransport::drain() {
  std::lock_guard lock(core_.mu);
  int fd = sock_.native_handle();
  for (int round = 0; round < 64; ++round) {
    sockaddr_storage from{};
    iovec iov{rbuf_.data(), rbuf_.size()};
    // Room for one int control message: the GRO segment size.
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) break;
    // Without a GRO control message the whole read is one datagram. With one, it is a run of
    // equal-size segments, and the last may be shorter. Example: n = 3000 with segment 1200 gives
    // datagrams of 1200, 1200 and 600 bytes.
    std::size_t seg = static_cast<std::size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int v = 0;
        std::memcpy(&v, CMSG_DATA(c), sizeof v);
        if (v > 0) seg = static_cast<std::size_t>(v);
      }
    }
    Addr remote;
    remote.ss = from;
    remote.len = msg.msg_namelen;
    for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += seg) {
      std::size_t len = std::min(seg, static_cast<std::size_t>(n) - off);
      // Every segment shares the same source address, since GRO coalesces only datagrams from one
      // sender.
      core_.on_datagram(*this, remote, rbuf_.data() + off, len);
    }
  }
  // Counts I/O activity alongside the one-second heartbeat.
  core_.tick.fetch_add(1, std::memory_order_relaxed);
  core_.flush_touched();
}

// Returns true when the data went to the kernel or was given up as lost, and false when the caller
// must wait for writability. Only the first blocked send is copied into pending_. While blocked_
// is set, later sends are refused without copying, so the caller must keep its data and retry
// after on_writable. A closed transport reports success so callers simply stop.
bool UdpTransport::send(const Addr& remote, const std::uint8_t* data, std::size_t len, std::size_t segment) {
  if (closed_) return true;
  if (blocked_) return false;
  if (try_send(remote, data, len, segment)) return true;
  pending_.assign(data, data + len);
  pending_remote_ = remote;
  pending_seg_ = segment;
  blocked_ = true;
  wait_writable();
  return false;
}

// Retries the one pending send each time the socket becomes writable, under mu. Only after it goes
// out is blocked_ cleared and Core told to re-flush the connections waiting on this transport.
void UdpTransport::wait_writable() {
  sock_.async_wait(asio::ip::udp::socket::wait_write, [this](boost::system::error_code ec) {
    if (ec || closed_) return;
    std::lock_guard lock(core_.mu);
    if (!try_send(pending_remote_, pending_.data(), pending_.size(), pending_seg_)) {
      wait_writable();
      return;
    }
    blocked_ = false;
    pending_.clear();
    core_.on_writable(*this);
  });
}

// Sends one datagram, or, when GSO is enabled and segment < len, one buffer the kernel splits into
// segment-size datagrams. The sent counter adds the packet count (len + segment - 1) / segment.
// Example: len 3000 with segment 1452 counts 3.
bool UdpTransport::try_send(const Addr& remote, const std::uint8_t* data, std::size_t len, std::size_t segment) {
  int fd = sock_.native_handle();
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_storage*>(&remote.ss);
  msg.msg_namelen = remote.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  if (gso_ && segment < len) {
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto s = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &s, sizeof s);
  }
  for (;;) {
    ssize_t n = ::sendmsg(fd, &msg, 0);
    if (n >= 0) {
      core_.datagrams_sent.fetch_add((len + segment - 1) / segment, std::memory_order_relaxed);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    // These errors on a segmented send mean the kernel cannot offload. gso_ is cleared first, so
    // the per-packet retries below go out without a control message.
    if (msg.msg_control != nullptr && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
      // No segmentation offload here: fall back to one datagram per packet.
      gso_ = false;
      // A datagram that would block here counts as lost; recovery resends it.
      for (std::size_t off = 0; off < len; off += segment) {
        try_send(remote, data + off, std::min(segment, len - off), segment);
      }
      return true;
    }
    // Unreachable networks and similar: the packet counts as lost.
    return true;
  }
}

// ---------------------------------------------------------------------------------------------
// TLS identity

namespace {

// Reads the peer's Ed25519 public key from the first certificate the peer presented. The key is
// parsed as a raw public key or as X.509, depending on the negotiated certificate type. Any other
// curve, or a point that is not 32 bytes, gives nullopt, as does a missing certificate.
std::optional<EndpointId> peer_key(gnutls_session_t s) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (certs == nullptr || n == 0) return std::nullopt;
  gnutls_pubkey_t pk = nullptr;
  if (gnutls_pubkey_init(&pk) < 0) return std::nullopt;
  std::optional<EndpointId> out;
  int rv = gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) == GNUTLS_CRT_RAWPK
               ? gnutls_pubkey_import(pk, &certs[0], GNUTLS_X509_FMT_DER)
               : gnutls_pubkey_import_x509_raw(pk, &certs[0], GNUTLS_X509_FMT_DER, 0);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  if (rv >= 0 && gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, &y, 0) >= 0) {
    if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
      auto id = EndpointId::from_bytes(ByteView(x.data, x.size));
      if (id) out = *id;
    }
    gnutls_free(x.data);
    gnutls_free(y.data);
  }
  gnutls_pubkey_deinit(pk);
  return out;
}

// setup_tls stores &ConnState::ref as the session pointer, and new_conn points ref.user_data at
// the ConnState.
ConnState* conn_of(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return ref ? static_cast<ConnState*>(ref->user_data) : nullptr;
}

// The pin: a dialer only talks to the key it dialled; a listener takes any Ed25519 key and
// learns it as the remote id.
int verify_peer(gnutls_session_t s) {
  // Returning -1 makes GnuTLS fail the handshake. on_conn_error then reports it to the peer as a
  // TLS alert.
  ConnState* c = conn_of(s);
  if (c == nullptr) return -1;
  auto key = peer_key(s);
  if (!key) return -1;
  if (!c->server && *key != c->expected) {
    kLog.debug("peer key {} does not match dialled id {}", key->fmt_short(), c->expected.fmt_short());
    return -1;
  }
  // A dialer's remote stays the dialled id. A listener records whatever valid Ed25519 key the
  // client presented.
  c->remote = *key;
  return 0;
}

// GnuTLS calls this with one key per 0-RTT ClientHello. Entries whose expiry, in seconds of wall
// time, has passed are pruned first. A duplicate key returns DB_ENTRY_EXISTS, which makes GnuTLS
// reject that early data, while the handshake itself can still complete. Pruning walks the whole
// map on every call.
int anti_replay_add(void* ptr, time_t exp_time, const gnutls_datum_t* key, const gnutls_datum_t*) {
  auto* core = static_cast<Core*>(ptr);
  auto now = std::time(nullptr);
  std::erase_if(core->replay_seen, [&](const auto& e) { return e.second < now; });
  if (core->replay_seen.size() > 100'000) return GNUTLS_E_DB_ENTRY_EXISTS;  // refuse 0-RTT under flood
  auto [it, fresh] = core->replay_seen.emplace(std::string(reinterpret_cast<const char*>(key->data), key->size),
                                               static_cast<std::int64_t>(exp_time));
  return fresh ? 0 : GNUTLS_E_DB_ENTRY_EXISTS;
}

int ticket_hook(gnutls_session_t s, unsigned, unsigned when, unsigned incoming, const gnutls_datum_t*) {
  // Acts only after an incoming NewSessionTicket has been processed, which happens on the client
  // side.
  if (when != GNUTLS_HOOK_POST || !incoming) return 0;
  ConnState* c = conn_of(s);
  if (c == nullptr || c->conn == nullptr) return 0;
  gnutls_datum_t d{};
  if (gnutls_session_get_data2(s, &d) < 0) return 0;
  // A ticket stores the session data together with the server's transport parameters. dial needs
  // those parameters as early limits to send 0-RTT on resumption.
  Ticket t;
  t.data.assign(d.data, d.data + d.size);
  gnutls_free(d.data);
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(c->conn);
  if (p == nullptr) return 0;
  t.params.initial_max_streams_bidi = p->initial_max_streams_bidi;
  t.params.initial_max_streams_uni = p->initial_max_streams_uni;
  t.params.initial_max_stream_data_bidi_local = p->initial_max_stream_data_bidi_local;
  t.params.initial_max_stream_data_bidi_remote = p->initial_max_stream_data_bidi_remote;
  t.params.initial_max_stream_data_uni = p->initial_max_stream_data_uni;
  t.params.initial_max_data = p->initial_max_data;
  t.params.active_connection_id_limit = p->active_connection_id_limit;
  t.params.max_datagram_frame_size = p->max_datagram_frame_size;
  // Keyed by the dialled id, so each peer keeps only its most recent ticket.
  c->core->tickets[c->expected] = std::move(t);
  return 0;
}

}  // namespace

// Builds a self-signed X.509 certificate around the endpoint's Ed25519 key, with the hex public
// key as both subject and issuer common name. It then installs the certificate as shared
// credentials with the pin callback, a session-ticket key and the anti-replay database. Each step
// runs only while rv is non-negative, so the first failure falls through to cleanup and is
// reported as BindErrorKind::Tls.
Result<void, BindErrorKind> Core::init_tls() {
  auto tls_fail = [](std::string_view what, int rv) {
    return fail(BindErrorKind::Tls, "TLS setup failed ({}): {}", what, gnutls_strerror(rv));
  };
  gnutls_x509_privkey_t priv = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  int rv = gnutls_x509_privkey_init(&priv);
  if (rv < 0) return tls_fail("key", rv);
  gnutls_datum_t pub{const_cast<std::uint8_t*>(key.public_key().as_bytes().data()), 32};
  // The private key is imported from its 32-byte seed, paired with the matching public point.
  gnutls_datum_t seed{const_cast<std::uint8_t*>(key.to_bytes().data()), 32};
  rv = gnutls_x509_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &pub, nullptr, &seed);
  if (rv >= 0) rv = gnutls_x509_crt_init(&crt);
  if (rv >= 0) rv = gnutls_x509_crt_set_version(crt, 3);
  std::uint8_t serial[16];
  random_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte serial a positive DER integer.
  serial[0] &= 0x7f;
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  // Validity starts a day back to tolerate peers whose clocks run behind, and lasts ten years from
  // that point.
  auto start = std::time(nullptr) - 24 * 3600;
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt, start);
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt, start + 3650L * 24 * 3600);
  if (rv >= 0) rv = gnutls_x509_crt_set_key(crt, priv);
  std::string cn = key.public_key().to_hex();
  if (rv >= 0) rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size());
  if (rv >= 0) rv = gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size());
  // Ed25519 signs without a separate hash, so the digest is left for GnuTLS to choose.
  if (rv >= 0) rv = gnutls_x509_crt_sign2(crt, crt, priv, GNUTLS_DIG_UNKNOWN, 0);
  if (rv >= 0) rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv >= 0) rv = gnutls_certificate_set_x509_key(cred, &crt, 1, priv);
  if (crt) gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(priv);
  if (rv < 0) return tls_fail("certificate", rv);
  // Runs on every session that uses these credentials, on both the dialling and the listening
  // side.
  gnutls_certificate_set_verify_function(cred, verify_peer);
  rv = gnutls_session_ticket_key_generate(&ticket_key);
  if (rv < 0) return tls_fail("ticket key", rv);
  rv = gnutls_anti_replay_init(&anti_replay);
  if (rv < 0) return tls_fail("anti-replay", rv);
  gnutls_anti_replay_set_add_function(anti_replay, anti_replay_add);
  // anti_replay_add receives this Core as its pointer, which is how it reaches replay_seen.
  gnutls_anti_replay_set_ptr(anti_replay, this);
  return {};
}

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks (run inside ngtcp2 calls, on the I/O thread with mu held)

namespace {

// Used by ngtcp2's GnuTLS helpers to get from the session's conn ref back to the ngtcp2
// connection.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// Each new id ngtcp2 issues is random, at the length ngtcp2 asks for, with a random stateless
// reset token. It is registered in by_cid at once so packets addressed to it reach this
// connection.
int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
  auto* c = static_cast<ConnState*>(user);
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  c->core->register_cid(*c, cid_key(cid->data, cid->datalen));
  return 0;
}

// Keeps by_cid and the connection's own cid list in step when ngtcp2 retires an id.
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* c = static_cast<ConnState*>(user);
  c->core->unregister_cid(*c, cid_key(cid->data, cid->datalen));
  return 0;
}

// A refusal turns into NGTCP2_ERR_CALLBACK_FAILURE. on_conn_error maps that to a TLS alert.
int handshake_completed_cb(ngtcp2_conn*, void* user) {
  auto* c = static_cast<ConnState*>(user);
  return c->core->on_handshake_completed(*c) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// The offset is ignored because ngtcp2 delivers stream data in order.
int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user, void*) {
  auto* c = static_cast<ConnState*>(user);
  c->core->on_stream_data(*c, sid, flags, data, len);
  return 0;
}

// acked is a high-water mark. Front chunks lying wholly below it are freed, and chunks_base
// advances to the stream offset of the new front chunk. Example: chunks of 1000 and 1000 at base
// 0, acked to 1500, frees the first and sets the base to 1000; the second is kept because only
// part of it is acked.
int acked_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* user, void*) {
  auto* c = static_cast<ConnState*>(user);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  auto& s = *it->second;
  s.acked = std::max(s.acked, offset + len);
  while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked) {
    s.chunks_base += s.chunks.front().size();
    s.chunks.pop_front();
  }
  s.writers.wake_all();
  return 0;
}

// Only peer-opened bidirectional streams get state here. Unidirectional ones are ignored, and the
// local limit for those is 0 anyway. Each new stream is queued on incoming for acceptors.
int stream_open_cb(ngtcp2_conn*, std::int64_t sid, void* user) {
  auto* c = static_cast<ConnState*>(user);
  if (!ngtcp2_is_bidi_stream(sid)) return 0;
  auto st = std::make_shared<StreamState>();
  st->id = sid;
  c->streams[sid] = st;
  c->incoming.push_back(st);
  c->accept_waiters.wake_all();
  return 0;
}

// With an application code, the code becomes peer_stop only if our send side was neither reset nor
// finished and fully acked. It becomes reset_recv only if reading had not already finished, been
// reset, or been stopped by us. The entry then leaves the map, but outside holders of the
// shared_ptr still see the final flags.
int stream_close_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* user, void*) {
  auto* c = static_cast<ConnState*>(user);
  auto it = c->streams.find(sid);
  if (it != c->streams.end()) {
    auto& s = *it->second;
    s.closed = true;
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
      if (!s.reset_local && !(s.fin_sent && s.acked >= s.written)) s.peer_stop = code;
      if (!s.fin_recv && !s.reset_recv && !s.stopped_local) s.reset_recv = code;
    }
    s.wake_all();
    c->streams.erase(it);
  }
  // Credit for the peer's streams is not returned by the stack itself.
  if (!ngtcp2_conn_is_local_stream(conn, sid) && ngtcp2_is_bidi_stream(sid)) {
    // Grants one more stream each time a peer-opened bidirectional stream closes, so the peer can
    // keep up to max_concurrent_bidi_streams open.
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  return 0;
}

// Unread buffered bytes are thrown away and their connection-level credit returned. Example: 5000
// unread bytes extend the max offset by 5000, so the reset does not shrink the peer's window.
int stream_reset_cb(ngtcp2_conn* conn, std::int64_t sid, std::uint64_t, std::uint64_t code, void* user, void*) {
  auto* c = static_cast<ConnState*>(user);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  auto& s = *it->second;
  s.reset_recv = code;
  std::uint64_t dropped = s.buffered();
  s.rbuf.clear();
  s.rfront = 0;
  if (dropped > 0) ngtcp2_conn_extend_max_offset(conn, dropped);
  s.readers.wake_all();
  return 0;
}

// Only flags the change. The next flush runs process_opens to retry opens that were blocked on the
// stream limit.
int extend_streams_cb(ngtcp2_conn*, std::uint64_t, void* user) {
  static_cast<ConnState*>(user)->opens_dirty = true;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Core

Core::Core(SecretKey k, TransportConfig c, std::vector<std::string> a)
    : key(std::move(k)), cfg(c), alpns(std::move(a)), heartbeat(io) {}

// Stops the I/O thread before touching any state, so no handler can run concurrently with
// teardown. Streams are released before connections are dropped, and the GnuTLS objects shared by
// every session are freed last.
Core::~Core() {
  {
    std::lock_guard lock(mu);
    shutting_down = true;
  }
  work.reset();
  io.stop();
  if (thread.joinable()) thread.join();
  std::lock_guard lock(mu);
  for (auto& t : transports) t->close();
  accept_queue.clear();
  by_cid.clear();
  for (auto& c : conns) c->release_streams();
  conns.clear();
  transports.clear();
  if (anti_replay) gnutls_anti_replay_deinit(anti_replay);
  if (ticket_key.data) gnutls_free(ticket_key.data);
  if (cred) gnutls_certificate_free_credentials(cred);
}

// The work guard keeps io.run from returning while idle. Sockets and the heartbeat are armed
// before the thread starts.
void Core::start() {
  work.emplace(io.get_executor());
  for (auto& t : transports) t->start();
  arm_heartbeat();
  thread = std::thread([this] { io.run(); });
}

// Fires once a second to bump tick, and re-arms until the endpoint has finished closing.
void Core::arm_heartbeat() {
  heartbeat.expires_after(std::chrono::seconds(1));
  heartbeat.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    tick.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mu);
    if (!closed) arm_heartbeat();
  });
}

// Linear search by exact address equality, so the requested local address must match the bound
// address byte for byte.
Transport* Core::transport_for(const Addr& local) {
  for (auto& t : transports) {
    if (t->local() == local) return t.get();
  }
  return nullptr;
}

// by_cid owns a shared_ptr per id, keeping the connection alive while any id routes to it. The
// cids list lets finalize remove every entry.
void Core::register_cid(ConnState& c, std::string cid) {
  by_cid[cid] = c.shared_from_this();
  c.cids.push_back(std::move(cid));
}

void Core::unregister_cid(ConnState& c, const std::string& cid) {
  by_cid.erase(cid);
  std::erase(c.cids, cid);
}

// stable_id counts up from 1 per Core. ref.user_data is a raw pointer into the ConnState that
// every ngtcp2 and GnuTLS callback uses, valid while ngtcp2 and the session hold this ConnState.
std::shared_ptr<ConnState> Core::new_conn(bool server) {
  auto c = std::make_shared<ConnState>(io);
  c->core = this;
  c->server = server;
  c->stable_id = ++next_stable_id;
  c->ref.get_conn = get_conn;
  c->ref.user_data = c.get();
  return c;
}

// Zeroing first leaves every unlisted callback null. Server and client differ only in the Initial
// and Retry handlers. The rest are ngtcp2's GnuTLS crypto helpers plus this file's stream and id
// callbacks.
void Core::fill_callbacks(ngtcp2_callbacks& cb, bool server) {
  std::memset(&cb, 0, sizeof cb);
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_local_streams_bidi = extend_streams_cb;
}

// Both windows are clamped to at least 1 byte. The handshake timeout reuses the idle timeout, with
// a minimum of 1 ms. Peers may open only bidirectional streams, each getting stream_receive_window
// in both directions, and the peer may hold 4 of our connection ids at once.
void Core::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.max_window = std::max<std::uint64_t>(cfg.receive_window, 1);
  s.max_stream_window = std::max<std::uint64_t>(cfg.stream_receive_window, 1);
  s.handshake_timeout = static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                         std::max(cfg.max_idle_timeout, std::chrono::milliseconds(1)))
                                                         .count());
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = cfg.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = 0;
  p.initial_max_stream_data_bidi_local = cfg.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = cfg.stream_receive_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = cfg.receive_window;
  p.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.max_idle_timeout).count());
  p.active_connection_id_limit = 4;
}

// Creates the session, which needs c.conn to exist already, and links it both ways: session to
// conn ref and conn to native handle. The server requires a client certificate, accepts unlimited
// 0-RTT under anti-replay, sends tickets by hand after the handshake, and offers the configured
// ALPN list. The client offers one ALPN, captures tickets through ticket_hook, and resumes from
// `ticket` when given. client_alpn must be non-null for clients. A failure returns false, and
// ~ConnState frees what was made.
bool Core::setup_tls(ConnState& c, const std::string* client_alpn, const Ticket* ticket) {
  unsigned flags = c.server ? (GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET |
                               GNUTLS_NO_END_OF_EARLY_DATA)
                            : (GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (gnutls_init(&c.tls, flags) < 0) return false;
  if (gnutls_priority_set_direct(c.tls, kPriority, nullptr) < 0) return false;
  int rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                    : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rv != 0) return false;
  gnutls_session_set_ptr(c.tls, &c.ref);
  if (gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred) < 0) return false;
  if (c.server) {
    gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
    if (gnutls_session_ticket_enable_server(c.tls, &ticket_key) < 0) return false;
    gnutls_anti_replay_enable(c.tls, anti_replay);
    gnutls_record_set_max_early_data_size(c.tls, 0xffffffffu);
    std::vector<gnutls_datum_t> list;
    for (auto& a : alpns) list.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
    // With no configured protocols no ALPN is set. on_handshake_completed then refuses every
    // server connection, because none is selected.
    if (!list.empty() &&
        gnutls_alpn_set_protocols(c.tls, list.data(), static_cast<unsigned>(list.size()), GNUTLS_ALPN_MANDATORY) < 0) {
      return false;
    }
  } else {
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(client_alpn->data())),
                     static_cast<unsigned>(client_alpn->size())};
    if (gnutls_alpn_set_protocols(c.tls, &d, 1, GNUTLS_ALPN_MANDATORY) < 0) return false;
    gnutls_handshake_set_hook_function(c.tls, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST, ticket_hook);
    if (ticket != nullptr) {
      if (gnutls_session_set_data(c.tls, ticket->data.data(), ticket->data.size()) < 0) return false;
    }
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return true;
}

// path points into c.local_addr and c.remote_addr, so it stays valid only while the ConnState
// stays where it is, and those fields change only through this function.
void Core::set_path(ConnState& c, Transport& t, const Addr& remote) {
  c.transport = &t;
  c.local_addr = t.local();
  c.remote_addr = remote;
  c.path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c.local_addr.ss);
  c.path.local.addrlen = c.local_addr.len;
  c.path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c.remote_addr.ss);
  c.path.remote.addrlen = c.remote_addr.len;
  c.path.user_data = nullptr;
}

// Makes a client connection with random 18-byte source and destination ids. Any stored ticket for
// the peer is used to resume. With want_0rtt, the ticket's saved parameters become the early
// limits for 0-RTT streams. Any failure returns nullptr, and the half-built ConnState is
// destroyed. On success, only the source id is registered.
std::shared_ptr<ConnState> Core::dial(const EndpointId& peer, const Addr& remote, Transport& t, const std::string& alpn,
                                      bool want_0rtt) {
  auto c = new_conn(false);
  c->expected = peer;
  c->remote = peer;
  c->alpn = alpn;
  set_path(*c, t, remote);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  random_bytes(dcid.data, kCidLen);
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  ngtcp2_callbacks cb;
  fill_callbacks(cb, false);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p);
  if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &c->path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, c.get()) != 0) {
    // Cleared so ~ConnState does not delete a connection that was never created.
    c->conn = nullptr;
    return nullptr;
  }
  if (cfg.keep_alive_interval) {
    ngtcp2_conn_set_keep_alive_timeout(
        c->conn, static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(*cfg.keep_alive_interval).count()));
  }
  const Ticket* ticket = nullptr;
  if (auto it = tickets.find(peer); it != tickets.end()) ticket = &it->second;
  if (!setup_tls(*c, &c->alpn, ticket)) return nullptr;
  if (ticket != nullptr && want_0rtt) {
    ngtcp2_transport_params ep;
    std::memset(&ep, 0, sizeof ep);
    ep.initial_max_streams_bidi = ticket->params.initial_max_streams_bidi;
    ep.initial_max_streams_uni = ticket->params.initial_max_streams_uni;
    ep.initial_max_stream_data_bidi_local = ticket->params.initial_max_stream_data_bidi_local;
    ep.initial_max_stream_data_bidi_remote = ticket->params.initial_max_stream_data_bidi_remote;
    ep.initial_max_stream_data_uni = ticket->params.initial_max_stream_data_uni;
    ep.initial_max_data = ticket->params.initial_max_data;
    ep.active_connection_id_limit = ticket->params.active_connection_id_limit;
    ep.max_datagram_frame_size = ticket->params.max_datagram_frame_size;
    ngtcp2_conn_set_early_remote_transport_params(c->conn, &ep);
    c->early_attempted = true;
  }
  // A ticket is used once: the server's anti-replay would refuse its early data a second time.
  if (ticket != nullptr) tickets.erase(peer);
  // Only our source id is registered. The server's reply is addressed to it.
  register_cid(*c, cid_key(scid.data, scid.datalen));
  conns.insert(c);
  connections_opened.fetch_add(1, std::memory_order_relaxed);
  return c;
}

// Each datagram is routed by destination id. Unknown ids are tried as a new inbound connection,
// but only while the endpoint is not closing.
void Core::on_datagram(Transport& t, const Addr& remote, const std::uint8_t* data, std::size_t len) {
  datagrams_received.fetch_add(1, std::memory_order_relaxed);
  // The stack asserts on an empty datagram; a relay could hand us one.
  if (closed || len == 0) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv != 0) return;  // version negotiation is not offered: one version only
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  std::shared_ptr<ConnState> c;
  if (it != by_cid.end()) {
    c = it->second;
  } else {
    if (closing) return;
    c = accept_initial(t, remote, data, len);
    if (!c) return;
  }
  read_packet(*c, t, remote, data, len);
}

// Accepts only packets ngtcp2_accept parses as a client Initial, and at most 4096 live
// connections. Both our new source id and the client's chosen destination id are registered, so
// retransmitted Initials still addressed to the latter find this connection. The server's
// transport parameters echo that id as original_dcid and carry a fresh reset token.
std::shared_ptr<ConnState> Core::accept_initial(Transport& t, const Addr& remote, const std::uint8_t* data,
                                               std::size_t len) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  if (conns.size() >= 4096) return nullptr;
  auto c = new_conn(true);
  set_path(*c, t, remote);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  ngtcp2_callbacks cb;
  fill_callbacks(cb, true);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p);
  p.original_dcid = hd.dcid;
  p.stateless_reset_token_present = 1;
  random_bytes(p.stateless_reset_token, sizeof p.stateless_reset_token);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &c->path, hd.version, &cb, &s, &p, nullptr, c.get()) != 0) {
    c->conn = nullptr;
    return nullptr;
  }
  if (cfg.keep_alive_interval) {
    ngtcp2_conn_set_keep_alive_timeout(
        c->conn, static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(*cfg.keep_alive_interval).count()));
  }
  if (!setup_tls(*c, nullptr, nullptr)) return nullptr;
  register_cid(*c, cid_key(scid.data, scid.datalen));
  register_cid(*c, cid_key(hd.dcid.data, hd.dcid.datalen));
  conns.insert(c);
  return c;
}

void Core::read_packet(ConnState& c, Transport& t, const Addr& remote, const std::uint8_t* data, std::size_t len) {
  // A closing connection answers each incoming packet with its stored close packet, up to 8 times.
  // Draining and closed connections drop packets silently.
  if (c.phase == Phase::Closing) {
    if (!c.close_pkt.empty() && c.close_resends < 8) {
      ++c.close_resends;
      c.transport->send(c.remote_addr, c.close_pkt.data(), c.close_pkt.size(), c.close_pkt.size());
    }
    return;
  }
  if (c.phase != Phase::Handshaking && c.phase != Phase::Established) return;
  Addr local = t.local();
  // The path reflects this packet's actual local socket and sender, so ngtcp2 can notice a
  // migration.
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local.ss), local.len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&remote.ss)), remote.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, now_ts());
  if (rv != 0) {
    on_conn_error(c, rv);
    return;
  }
  // Follows the new remote address only on the same local socket.
  if (!(c.remote_addr == remote) && t.local() == c.local_addr) {
    // The peer moved (NAT rebinding or migration); ngtcp2 validates the path itself.
    set_path(c, t, remote);
  }
  // The send is deferred to flush_touched at the end of drain, so a burst of packets yields one
  // flush.
  touch(c);
}

// The touched flag keeps each connection in the list at most once until flush_touched clears it.
void Core::touch(ConnState& c) {
  if (c.touched) return;
  c.touched = true;
  touched.push_back(c.shared_from_this());
}

// The list is moved out and each flag cleared before flushing, so a connection touched during
// flush lands in a fresh list.
void Core::flush_touched() {
  auto list = std::move(touched);
  touched.clear();
  for (auto& c : list) {
    c->touched = false;
    flush(*c);
  }
}

// Works from a snapshot because flush can reach finalize, which erases from conns mid-iteration.
void Core::on_writable(Transport& t) {
  std::vector<std::shared_ptr<ConnState>> list;
  for (auto& c : conns) {
    if (c->transport == &t && c->want_writable) list.push_back(c);
  }
  for (auto& c : list) {
    c->want_writable = false;
    flush(*c);
  }
}

// Three outcomes. A peer CONNECTION_CLOSE (draining) keeps the peer's code and reason and sends
// nothing. Idle or handshake timeouts, or a dropped connection, end the connection at once without
// a packet. Every other error sends a transport close and enters the closing period.
void Core::on_conn_error(ConnState& c, int rv) {
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(c.conn, &ccerr);
    CloseReason r;
    r.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseReason::Kind::ApplicationClosed
                                                                               : CloseReason::Kind::TransportError;
    r.code = ccerr.error_code;
    r.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    enter_draining(c, std::move(r));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    CloseReason r{CloseReason::Kind::TimedOut, 0, rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT ? "handshake timed out" : "idle timeout"};
    if (rv == NGTCP2_ERR_DROP_CONN) r = CloseReason{CloseReason::Kind::TransportError, 0, "connection dropped"};
    set_reason(c, std::move(r));
    finalize(c);
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  CloseReason r{CloseReason::Kind::TransportError, 0, ngtcp2_strerror(rv)};
  if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
    // Example: verify_peer rejecting a key leaves no alert from GnuTLS, so the peer receives alert
    // 42 and the local reason reads "TLS handshake failed (alert 42)".
    if (alert == 0) alert = 42;  // bad_certificate: our callbacks refuse only identities
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    r.reason = fmt::format("TLS handshake failed (alert {})", alert);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  r.code = ccerr.error_code;
  send_close(c, ccerr);
  set_reason(c, std::move(r));
  enter_closing(c);
}

// The first reason is kept. Every open stream, queued incoming stream and pending open fails with
// ConnectionLost carrying that reason. Streams that already hold a failure keep it. All waiters
// are woken, so repeated calls are harmless.
void Core::set_reason(ConnState& c, CloseReason r) {
  if (!c.reason) c.reason = std::move(r);
  StreamError e{StreamError::Kind::ConnectionLost, 0, c.reason};
  for (auto& [id, s] : c.streams) {
    if (!s->failure) s->failure = e;
    s->wake_all();
  }
  for (auto& s : c.incoming) {
    if (!s->failure) s->failure = e;
  }
  for (auto& po : c.opens) {
    po->done = true;
    po->error = e;
  }
  c.opens.clear();
  c.hs_waiters.wake_all();
  if (c.dial_group) c.dial_group->wake_all();
  c.open_waiters.wake_all();
  c.accept_waiters.wake_all();
  c.closed_waiters.wake_all();
}

// The packet is kept in close_pkt so read_packet can resend it. If ngtcp2 writes nothing, nothing
// is stored or sent.
void Core::send_close(ConnState& c, const ngtcp2_connection_close_error& ccerr) {
  std::array<std::uint8_t, kMaxPkt> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
  if (n > 0) {
    c.close_pkt.assign(buf.data(), buf.data() + n);
    c.transport->send(c.remote_addr, c.close_pkt.data(), c.close_pkt.size(), c.close_pkt.size());
  }
}

// Applies only to live connections. Calls on closing, draining or closed connections do nothing.
void Core::close_conn(ConnState& c, CloseReason r, std::uint64_t code, const std::string& reason) {
  if (c.phase != Phase::Handshaking && c.phase != Phase::Established) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  send_close(c, ccerr);
  set_reason(c, std::move(r));
  enter_closing(c);
}

void Core::enter_closing(ConnState& c) {
  c.phase = Phase::Closing;
  arm_end(c);
}

void Core::enter_draining(ConnState& c, CloseReason r) {
  set_reason(c, std::move(r));
  c.phase = Phase::Draining;
  arm_end(c);
}

// Waits 3 probe timeouts, capped at 3 s, or at 500 ms during endpoint shutdown, before finalize.
// Example: a 400 ms PTO waits 1.2 s, or 500 ms if closing. Re-arming the timer aborts any pending
// arm_timer wait, and armed_at at its maximum marks that no expiry wait is set. The weak pointer
// keeps the timer from extending the connection's lifetime.
void Core::arm_end(ConnState& c) {
  // Keep the connection ids for three probe timeouts so late packets find a closed connection.
  auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(c.conn));
  auto wait = std::min<std::chrono::nanoseconds>(3 * pto, std::chrono::seconds(3));
  if (closing) wait = std::min<std::chrono::nanoseconds>(wait, kCloseGrace);
  c.timer_armed = true;
  c.armed_at = UINT64_MAX;
  c.timer.expires_after(wait);
  c.timer.async_wait([w = c.weak_from_this(), this](boost::system::error_code ec) {
    if (ec) return;
    auto s = w.lock();
    if (!s) return;
    std::lock_guard lock(mu);
    finalize(*s);
  });
}

// Runs once per connection. It drops every owning reference Core holds (by_cid, conns,
// accept_queue), so afterwards only user handles keep the state alive. When the last connection of
// a closing endpoint finalizes, the endpoint finishes closing.
void Core::finalize(ConnState& c) {
  if (c.phase == Phase::Closed) return;
  c.phase = Phase::Closed;
  if (!c.reason) set_reason(c, CloseReason{CloseReason::Kind::TransportError, 0, "connection ended"});
  c.timer.cancel();
  for (auto& cid : c.cids) by_cid.erase(cid);
  c.cids.clear();
  auto self = c.shared_from_this();
  conns.erase(self);
  std::erase(accept_queue, self);
  c.closed_waiters.wake_all();
  if (closing && conns.empty()) finish_close();
}

// Runs inside ngtcp2_conn_read_pkt. The server must have a selected ALPN. It sends one ticket, and
// if the protocol is not configured or the backlog is full it only marks the connection; flush
// performs the close after read_pkt returns. A client whose 0-RTT was rejected fails and drops
// every stream opened early with ZeroRttRejected, then tells ngtcp2 the early data is gone.
bool Core::on_handshake_completed(ConnState& c) {
  // Resumed sessions skip the certificate callback, so the pin is checked here again.
  auto key = peer_key(c.tls);
  if (!key) return false;
  if (!c.server && *key != c.expected) return false;
  c.remote = *key;
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c.tls, &proto) == 0) {
    c.alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  } else if (c.server) {
    return false;
  }
  if (c.server) {
    gnutls_session_ticket_send(c.tls, 1, 0);
    if (std::find(alpns.begin(), alpns.end(), c.alpn) == alpns.end() || accept_queue.size() >= kAcceptBacklog) {
      c.refuse_after_handshake = true;
    }
  } else {
    if (c.early_attempted) {
      bool accepted = (gnutls_session_get_flags(c.tls) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
      c.early_accepted = accepted;
      if (!accepted) {
        StreamError e{StreamError::Kind::ZeroRttRejected, 0, std::nullopt};
        for (auto& [id, s] : c.streams) {
          s->failure = e;
          s->wake_all();
        }
        c.streams.clear();
        if (!ngtcp2_conn_get_early_data_rejected(c.conn)) ngtcp2_conn_early_data_rejected(c.conn);
      }
    }
  }
  c.phase = Phase::Established;
  if (c.server && !c.refuse_after_handshake) {
    accept_queue.push_back(c.shared_from_this());
    connections_accepted.fetch_add(1, std::memory_order_relaxed);
    accept_waiters.wake_one();
  }
  c.hs_waiters.wake_all();
  if (c.dial_group) c.dial_group->wake_all();
  return true;
}

// Data for an unknown, stopped or reset stream is discarded, and its connection credit returned at
// once. Otherwise bytes are appended into 16 KiB blocks. Example: 1200-byte packets fill one block
// 13 times (15600 bytes). The 14th does not fit in the 784 left and starts a new block, and a
// single packet larger than 16 KiB gets a block of its own size.
void Core::on_stream_data(ConnState& c, std::int64_t sid, std::uint32_t flags, const std::uint8_t* data, std::size_t len) {
  auto it = c.streams.find(sid);
  if (it == c.streams.end()) {
    ngtcp2_conn_extend_max_offset(c.conn, len);
    return;
  }
  auto& s = *it->second;
  if (flags & NGTCP2_STREAM_DATA_FLAG_EARLY) s.early = true;
  if (s.stopped_local || s.reset_recv) {
    ngtcp2_conn_extend_max_offset(c.conn, len);
  } else if (len > 0) {
    // Packets are gathered into blocks so a large read can take a block without copying.
    constexpr std::size_t kBlock = 16 * 1024;
    if (s.rbuf.empty() || s.rbuf.back().capacity() - s.rbuf.back().size() < len) {
      s.rbuf.emplace_back().reserve(std::max(len, kBlock));
    }
    s.rbuf.back().insert(s.rbuf.back().end(), data, data + len);
  }
  // FIN is recorded even for discarded data, so readers still see the end of the stream.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_recv = true;
  s.readers.wake_all();
}

// Serves opens in FIFO order and skips cancelled ones. Hitting the peer's stream limit stops the
// loop and leaves the rest queued until extend_streams_cb sets opens_dirty. Any other error
// completes that open with ConnectionLost.
void Core::process_opens(ConnState& c) {
  c.opens_dirty = false;
  while (!c.opens.empty()) {
    auto po = c.opens.front();
    if (po->cancelled) {
      c.opens.pop_front();
      continue;
    }
    std::int64_t sid = -1;
    int rv = ngtcp2_conn_open_bidi_stream(c.conn, &sid, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;
    c.opens.pop_front();
    po->done = true;
    if (rv != 0) {
      po->error = StreamError{StreamError::Kind::ConnectionLost, 0, c.reason};
    } else {
      auto st = std::make_shared<StreamState>();
      st->id = sid;
      st->local = true;
      c.streams[sid] = st;
      po->stream = st;
    }
    c.open_waiters.wake_all();
  }
}

// Writes packets until the send quantum is used up, the socket blocks or ngtcp2 has nothing left.
// Streams with unsent bytes or a pending FIN are served in turn, and control frames go out once
// they are exhausted. Equal-size packets are grouped into one GSO send. Example: a 64000-byte
// quantum allows 44 packets, and the budget is clamped to between 2 and 180.
void Core::flush(ConnState& c) {
  if (c.phase != Phase::Handshaking && c.phase != Phase::Established) return;
  // The deferred refusal from on_handshake_completed is carried out here, outside any ngtcp2
  // callback.
  if (c.refuse_after_handshake) {
    c.refuse_after_handshake = false;
    close_conn(c, CloseReason{CloseReason::Kind::LocallyClosed, 0, "not accepting"}, 0, "not accepting");
    return;
  }
  if (c.opens_dirty || !c.opens.empty()) process_opens(c);
  // Sends are held until on_writable re-flushes this connection.
  if (c.transport->blocked()) {
    c.want_writable = true;
    return;
  }
  auto ts = now_ts();
  std::size_t quantum = ngtcp2_conn_get_send_quantum(c.conn);
  std::size_t max_pkts = std::clamp<std::size_t>(quantum / kMaxPkt, 2, kMaxBatch * 4);

  std::vector<StreamState*> ready;
  for (auto& [id, s] : c.streams) {
    if (s->reset_local || s->shut_wr) continue;
    if (s->sent < s->written || (s->fin_req && !s->fin_sent)) ready.push_back(s.get());
  }
  std::size_t idx = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t batch_len = 0, seg = 0, count = 0;
  bool blocked = false;
  auto send_batch = [&] {
    if (batch_len == 0) return;
    if (!c.transport->send(c.remote_addr, batch_.data(), batch_len, seg)) blocked = true;
    batch_len = 0;
    seg = 0;
    count = 0;
  };
  std::size_t pkts = 0;
  while (pkts < max_pkts && !blocked) {
    StreamState* s = idx < ready.size() ? ready[idx] : nullptr;
    std::array<ngtcp2_vec, 16> vec{};
    std::size_t nvec = 0;
    std::uint32_t wflags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    std::uint64_t offered = 0;
    if (s != nullptr) {
      sid = s->id;
      std::uint64_t off = s->chunks_base;
      // Builds at most 16 vectors over the unsent part of the chunk list, skipping bytes before
      // s->sent inside the first partly sent chunk.
      for (auto& ch : s->chunks) {
        if (nvec == vec.size()) break;
        std::uint64_t end = off + ch.size();
        if (end > s->sent) {
          std::uint64_t skip = s->sent > off ? s->sent - off : 0;
          vec[nvec].base = const_cast<std::uint8_t*>(ch.data() + skip);
          vec[nvec].len = ch.size() - skip;
          offered += vec[nvec].len;
          ++nvec;
        }
        off = end;
      }
      // FIN rides along only when the offered bytes reach the end of everything written.
      if (s->fin_req && s->sent + offered == s->written) wflags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    // With the MORE flag ngtcp2 may report WRITE_MORE. That means it took stream data but left the
    // packet open, so the next stream's data is coalesced into the same buffer position.
    auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, batch_.data() + batch_len, kMaxPkt, &datalen, wflags, sid,
                                       vec.data(), nvec, ts);
    // datalen is how much stream data ngtcp2 consumed. FIN counts as sent only if every offered
    // byte went in. The stream index advances once the stream has nothing left.
    auto account = [&] {
      if (s == nullptr || datalen < 0) return;
      s->sent += static_cast<std::uint64_t>(datalen);
      if ((wflags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(datalen) == offered) s->fin_sent = true;
      if (s->sent >= s->written && (!s->fin_req || s->fin_sent)) ++idx;
    };
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account();
        continue;
      }
      // These stream-level conditions skip to the next stream instead of failing the connection.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        ++idx;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
        // The peer stopped the stream; its code arrives when the stream closes.
        s->shut_wr = true;
        s->writers.wake_all();
        ++idx;
        continue;
      }
      // Packets already batched go out before the connection is torn down.
      send_batch();
      on_conn_error(c, static_cast<int>(n));
      return;
    }
    account();
    // Zero means ngtcp2 has nothing more to send right now.
    if (n == 0) break;
    ++pkts;
    auto len = static_cast<std::size_t>(n);
    // GSO needs every segment except the last to be the same size. Example: 1452, 1452 and 1200
    // become one 4104-byte send with segment 1452.
    if (count == 0) {
      seg = len;
      batch_len = len;
      count = 1;
    } else if (len == seg) {
      batch_len += len;
      ++count;
    } else if (len < seg) {
      batch_len += len;
      ++count;
      send_batch();  // a shorter packet ends a batch
      continue;
    } else {
      // Larger than the batch's segment: send the batch, then start a new one with this packet.
      std::size_t prev = batch_len;
      // Example: after a 1200-byte packet, a 1452-byte one cannot join. The 1200 bytes are sent
      // alone, and the new packet is moved to the buffer's start to begin the next batch.
      if (!c.transport->send(c.remote_addr, batch_.data(), prev, seg)) blocked = true;
      std::memmove(batch_.data(), batch_.data() + prev, len);
      seg = len;
      batch_len = len;
      count = 1;
    }
    // A batch stops at 45 packets, which keeps one send within 64 KiB.
    if (count == kMaxBatch) send_batch();
  }
  send_batch();
  if (blocked) c.want_writable = true;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(c.conn, &st);
  // Before the first RTT sample the stack paces the handshake far too slowly; skip pacing then.
  if (st.first_rtt_sample_ts != UINT64_MAX) {
    ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
    c.rtt_us.store(static_cast<std::int64_t>(st.smoothed_rtt / 1000), std::memory_order_relaxed);
  }
  arm_timer(c);
  // Running out of packet budget posts another flush instead of looping, letting other handlers
  // run first. flush_posted keeps at most one such post queued.
  if (pkts >= max_pkts && !blocked && !c.flush_posted) {
    c.flush_posted = true;
    asio::post(io, [w = c.weak_from_this(), this] {
      auto s = w.lock();
      if (!s) return;
      std::lock_guard lock(mu);
      s->flush_posted = false;
      flush(*s);
    });
  }
}

// The timer only ever moves earlier. A later expiry leaves the earlier wait in place, and on_timer
// re-checks and re-arms. Replacing the expiry aborts the previous wait.
void Core::arm_timer(ConnState& c) {
  if (c.phase != Phase::Handshaking && c.phase != Phase::Established) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c.conn);
  if (expiry == UINT64_MAX) return;
  if (c.timer_armed && expiry >= c.armed_at) return;
  c.timer_armed = true;
  c.armed_at = expiry;
  // Valid because now_ts and the timer share the steady clock's epoch.
  c.timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  c.timer.async_wait([w = c.weak_from_this(), this](boost::system::error_code ec) {
    if (ec) return;
    auto s = w.lock();
    if (!s) return;
    std::lock_guard lock(mu);
    on_timer(*s);
  });
}

void Core::on_timer(ConnState& c) {
  // Cleared first so the arm_timer call below can set a fresh wait.
  c.timer_armed = false;
  if (c.phase != Phase::Handshaking && c.phase != Phase::Established) return;
  auto ts = now_ts();
  // ngtcp2 is asked to handle expiry only when it is actually due, since the wait may have been
  // set for an earlier deadline.
  if (ngtcp2_conn_get_expiry(c.conn) <= ts) {
    int rv = ngtcp2_conn_handle_expiry(c.conn, ts);
    if (rv != 0) {
      on_conn_error(c, rv);
      return;
    }
  }
  flush(c);
  arm_timer(c);
}

// Runs once. Live connections are sent an application close with code 0. Ones already closing or
// draining have their wait shortened to the grace period. Connections still waiting in
// accept_queue are removed from it and their closed_waiters woken. The endpoint finishes at once
// if nothing is left; otherwise the last finalize finishes it.
void Core::begin_close() {
  if (closing) return;
  closing = true;
  std::vector<std::shared_ptr<ConnState>> list(conns.begin(), conns.end());
  for (auto& c : list) {
    if (c->phase == Phase::Handshaking || c->phase == Phase::Established) {
      close_conn(*c, CloseReason{CloseReason::Kind::EndpointClosed, 0, "endpoint closed"}, 0, "endpoint closed");
    } else if (c->phase == Phase::Draining || c->phase == Phase::Closing) {
      arm_end(*c);
    }
  }
  for (auto& c : accept_queue) c->closed_waiters.wake_all();
  accept_queue.clear();
  accept_waiters.wake_all();
  if (conns.empty()) finish_close();
}

// Runs once. Closing the sockets ends their read loops, and waiters learn the endpoint is closed.
// The I/O thread keeps running until ~Core stops it.
void Core::finish_close() {
  if (closed) return;
  closed = true;
  heartbeat.cancel();
  for (auto& t : transports) t->close();
  accept_waiters.wake_all();
  close_waiters.wake_all();
}

// Drops this connection's references to its streams and pending opens, so that ~Core can release
// connections after them.
void ConnState::release_streams() {
  streams.clear();
  incoming.clear();
  opens.clear();
}

// The ngtcp2 connection is deleted before the GnuTLS session that serves as its native handle.
ConnState::~ConnState() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

}  // namespace quillmet::quic::detail
