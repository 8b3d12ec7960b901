/*
 * Keeps one endpoint attached to one relay over plain TCP. run loops over attach, which resolves
 * and connects, performs the HTTP upgrade, signs the relay's challenge with the endpoint key and,
 * once accepted, turns incoming frames into ClientEvents callbacks until the connection ends.
 * Between attempts run waits on a doubling backoff timer. Client is a handle on State; the running
 * coroutine holds its own reference, so State outlives the handle. send and stop reach the live
 * connection through State::session, which is set only while attach runs.
 */
#include "quic/relay/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>

#include "logging/log.hpp"
#include "quic/relay/session.hpp"
#include "quic/relay/upgrade.hpp"

namespace quillmet::quic::relay {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr logging::Target kLog{"quillmet::quic::relay::client"};
// Awaiting with this token yields an (error_code, result) tuple instead of throwing, so each
// network failure becomes a returned reason string.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

Result<RelayTarget, UrlErrorKind> parse_relay_url(std::string_view text) {
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u) return fail(UrlErrorKind::Invalid, "invalid relay URL {:?}: {}", std::string(text), u.error().message());
  RelayTarget t;
  auto scheme = u->scheme();
  if (scheme == "http" || scheme == "ws") {
    t.port = 80;
  } else if (scheme == "https" || scheme == "wss") {
    t.tls = true;
    t.port = 443;
  } else {
    return fail(UrlErrorKind::Unsupported, "relay URL {:?} has an unsupported scheme", std::string(text));
  }
  t.host = u->host_name();
  // host_name() covers registered names only; for IPv4 and IPv6 literals the address text is used
  // instead.
  if (u->host_type() == boost::urls::host_type::ipv6) t.host = u->host_address();
  if (u->host_type() == boost::urls::host_type::ipv4) t.host = u->host_address();
  if (t.host.empty()) return fail(UrlErrorKind::Invalid, "relay URL {:?} has no host", std::string(text));
  if (u->has_port()) {
    // An explicit port of 0 cannot be dialled, so it is rejected rather than falling back to the
    // scheme's default.
    if (u->port_number() == 0) return fail(UrlErrorKind::Invalid, "relay URL {:?} has a bad port", std::string(text));
    t.port = u->port_number();
  }
  t.host_header = std::string(u->encoded_host_and_port());
  return t;
}

struct Client::State : std::enable_shared_from_this<Client::State> {
  State(asio::io_context& io, const SecretKey& k, std::string u, ClientEvents e, ClientConfig c)
      : io(io), key(k), url(std::move(u)), events(std::move(e)), cfg(c), backoff(io) {}
  asio::io_context& io;
  SecretKey key;
  std::string url;
  ClientEvents events;
  ClientConfig cfg;
  asio::steady_timer backoff;
  std::shared_ptr<FramedSession> session;
  bool stopped = false, started = false, is_connected = false;
  std::string error;

  rt::Task<void> run(std::shared_ptr<State> self);
  rt::Task<std::string> attach();
  // Reports only real changes, so a run of failed attempts with the same reason calls on_state
  // once.
  void set_state(bool up, std::string why) {
    if (up == is_connected && why == error) return;
    is_connected = up;
    error = std::move(why);
    if (events.on_state) events.on_state(up, error);
  }
};

// Delays double from backoff_min up to backoff_max, e.g. 100, 200, 400 ms and so on, capped at 10
// s, and drop back to the minimum after any attempt that got attached.
rt::Task<void> Client::State::run(std::shared_ptr<State> self) {
  auto delay = cfg.backoff_min;
  while (!stopped) {
    bool was_attached = false;
    std::string why;
    try {
      why = co_await attach();
      // An empty reason comes only from a read loop that ran after acceptance, and is_connected
      // still holds that attempt's true state here.
      was_attached = why.empty() || is_connected;
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (stopped) break;
    if (why.empty()) why = "relay connection lost";
    kLog.debug("relay {}: {}", url, why);
    set_state(false, why);
    if (was_attached) delay = cfg.backoff_min;
    backoff.expires_after(delay);
    co_await backoff.async_wait(kTuple);
    delay = std::min(delay * 2, cfg.backoff_max);
  }
  // Final report; with events cleared by stop it reaches no callback. The self parameter keeps
  // State alive until this coroutine returns.
  set_state(false, error);
  (void)self;
}

// Returns why the attachment ended.
rt::Task<std::string> Client::State::attach() {
  auto target = parse_relay_url(url);
  if (!target) co_return target.error().message;
  if (target->tls) co_return "TLS relay connections are not built yet";
  tcp::resolver resolver(io);
  auto [rec, results] = co_await resolver.async_resolve(target->host, std::to_string(target->port), kTuple);
  if (rec) co_return fmt::format("resolving {}: {}", target->host, rec.message());
  tcp::socket sock(io);
  auto [cec, ep] = co_await asio::async_connect(sock, results, kTuple);
  if (cec) co_return fmt::format("connecting to {}: {}", url, cec.message());
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto s = std::make_shared<FramedSession>(std::move(sock), cfg.max_queued_bytes);
  session = s;
  // Runs on every exit from attach, so each connection is closed and State::session is cleared
  // only if it still refers to this connection.
  struct Reset {
    State* st;
    std::shared_ptr<FramedSession> s;
    ~Reset() {
      s->close();
      if (st->session == s) st->session.reset();
    }
  } reset{this, s};
  // stop may have run during resolving or connecting, when it had no session to close.
  if (stopped) co_return "stopped";
  auto up = co_await request_upgrade(s->sock, target->host_header);
  if (!up) co_return up.error().message;
  // Bytes read past the upgrade answer are the start of the framed stream.
  s->take_leftover(std::move(*up));
  auto challenge = co_await s->read_frame();
  if (!challenge || challenge->type != FrameType::ServerChallenge) co_return "relay sent no challenge";
  // The signed message is kAuthContext followed by the nonce, as the server rebuilds it.
  Bytes msg = to_bytes(kAuthContext);
  msg.insert(msg.end(), challenge->body.begin(), challenge->body.end());
  auto sig = key.sign(msg);
  s->queue_frame(FrameType::ClientAuth, &key.public_key().as_bytes(), sig);
  s->start_writer();
  auto answer = co_await s->read_frame();
  if (!answer) co_return "relay closed during authentication";
  if (answer->type == FrameType::ServerDeny) co_return fmt::format("relay refused: {}", as_chars(answer->body));
  if (answer->type != FrameType::ServerAccept) co_return "unexpected relay answer";
  set_state(true, {});
  // Pings keep NATs and proxies from dropping an idle attachment.
  asio::steady_timer ping(io);
  std::function<void(const boost::system::error_code&)> tick;
  auto weak = std::weak_ptr(s);
  auto interval = cfg.ping_interval;
  // Sends an 8-byte zero body, the only Ping size decode accepts, and rearms itself. The weak
  // pointer keeps the timer from holding the session open.
  tick = [&ping, weak, interval, &tick](const boost::system::error_code& e) {
    auto s = weak.lock();
    if (e || !s || s->closed) return;
    std::uint8_t b[8] = {};
    s->queue_frame(FrameType::Ping, nullptr, b);
    ping.expires_after(interval);
    ping.async_wait(tick);
  };
  ping.expires_after(interval);
  ping.async_wait(tick);
  std::string why;
  for (;;) {
    auto f = co_await s->read_frame();
    if (!f) break;
    // Frames whose key is not a valid endpoint id are skipped rather than ending the attachment.
    if (f->type == FrameType::RecvPacket) {
      auto from = EndpointId::from_bytes(f->key);
      if (from && events.on_packet) events.on_packet(*from, f->body);
    } else if (f->type == FrameType::PeerGone) {
      auto who = EndpointId::from_bytes(f->key);
      if (who && events.on_peer_gone) events.on_peer_gone(*who);
    } else if (f->type == FrameType::Ping) {
      s->queue_frame(FrameType::Pong, nullptr, f->body);
    } else if (f->type != FrameType::Pong) {
      why = "unexpected relay frame";
      break;
    }
  }
  // The timer handler refers to ping and tick on this frame, so the timer is cancelled before the
  // frame goes away.
  ping.cancel();
  co_await s->finish();
  co_return why;
}

std::shared_ptr<Client> Client::create(asio::io_context& io, const SecretKey& key, std::string url, ClientEvents events,
                                       ClientConfig cfg) {
  // The constructor is private, so a Client exists only behind a shared_ptr.
  auto c = std::shared_ptr<Client>(new Client());
  c->st_ = std::make_shared<State>(io, key, std::move(url), std::move(events), cfg);
  return c;
}

Client::~Client() { stop(); }

void Client::start() {
  if (st_->started) return;
  st_->started = true;
  asio::co_spawn(st_->io, st_->run(st_), asio::detached);
}

// Clearing events first means no callback fires after stop. Cancelling backoff wakes run, and
// closing the session makes read_frame return nullopt.
void Client::stop() {
  if (!st_ || st_->stopped) return;
  st_->stopped = true;
  st_->events = {};
  st_->backoff.cancel();
  if (st_->session) st_->session->close();
}

bool Client::send(const EndpointId& to, ByteView packet) {
  // Packets are refused until ServerAccept, even while a session is being set up.
  if (!st_->is_connected || !st_->session) return false;
  return st_->session->queue_packet(FrameType::SendPacket, to.as_bytes(), packet);
}

bool Client::connected() const { return st_->is_connected; }
const std::string& Client::url() const { return st_->url; }
const std::string& Client::last_error() const { return st_->error; }

}  // namespace quillmet::quic::relay
