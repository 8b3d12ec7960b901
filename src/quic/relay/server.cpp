/*
 * Hosts the relay on its own io_context, run by a dedicated thread. accept_loop admits TCP
 * connections and spawns serve for each; serve performs the upgrade, sends a random nonce,
 * verifies the signed answer, consults AccessControl, then registers the session in attached and
 * forwards its packets until it ends. The attached and all collections are touched only on that
 * thread; clients and running are atomics so other threads can read them. stop posts the shutdown
 * onto the I/O thread and then joins it.
 */
#include "quic/relay/server.hpp"

#include <openssl/rand.h>

#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "logging/log.hpp"
#include "quic/relay/frame.hpp"
#include "quic/relay/session.hpp"
#include "quic/relay/upgrade.hpp"

namespace quillmet::quic::relay {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr logging::Target kLog{"quillmet::quic::relay::server"};
}

struct Server::State {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{io};
  std::thread thread;
  ServerConfig cfg;
  SocketAddr local;
  // Mirrors attached.size() for readers on other threads.
  std::atomic<std::size_t> clients{0};
  std::atomic<bool> running{false};
  // I/O thread only.
  std::map<EndpointId, std::shared_ptr<FramedSession>> attached;
  std::set<std::shared_ptr<FramedSession>> all;
  bool stopping = false;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<FramedSession> s);
  void forward(FramedSession& from, const Frame& f);
};

asio::awaitable<void> Server::State::accept_loop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (stopping) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      kLog.debug("accept failed: {}", ec.message());
      continue;
    }
    // Connections that have not attached yet count too, or they could use up our descriptors.
    if (all.size() >= 2 * cfg.max_clients + 16) {
      sock.close(ec);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto s = std::make_shared<FramedSession>(std::move(sock), cfg.max_queued_bytes);
    all.insert(s);
    asio::co_spawn(io, serve(s), asio::detached);
  }
}

asio::awaitable<void> Server::State::serve(std::shared_ptr<FramedSession> s) {
  // Nothing may hold a slot for long without proving its key.
  asio::steady_timer guard(io);
  // Only the timer's expiry closes the session; guard.cancel() after authentication ends it with
  // an error code, which the handler ignores.
  guard.expires_after(cfg.auth_timeout);
  guard.async_wait([w = std::weak_ptr(s)](const boost::system::error_code& ec) {
    if (auto s = w.lock(); s && !ec && !s->authenticated) s->close();
  });
  // The second argument tells accept_upgrade whether attached has already reached max_clients.
  auto up = co_await accept_upgrade(s->sock, attached.size() >= cfg.max_clients);
  std::optional<EndpointId> id;
  if (up) {
    s->take_leftover(std::move(*up));
    std::array<std::uint8_t, kNonceLen> nonce{};
    RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
    // The challenge is queued before the writer starts; the writer then flushes it.
    s->queue_frame(FrameType::ServerChallenge, nullptr, nonce);
    s->start_writer();
    auto auth = co_await s->read_frame();
    if (auth && auth->type == FrameType::ClientAuth) {
      Bytes msg = to_bytes(kAuthContext);
      // Same message the client signs: kAuthContext followed by the nonce.
      msg.insert(msg.end(), nonce.begin(), nonce.end());
      auto key = EndpointId::from_bytes(auth->key);
      // A denied session leaves id empty and falls through to finish, which waits until the
      // refusal has been written.
      if (!key || !key->verify(msg, auth->body)) {
        s->deny("authentication failed");
      } else {
        auto d = cfg.access ? cfg.access->on_connect(*key) : AccessDecision::allow();
        if (!d.allowed) {
          kLog.info("relay client {} refused: {}", key->fmt_short(), d.reason);
          s->deny(d.reason);
        } else {
          id = *key;
        }
      }
    }
  }
  if (id) {
    s->authenticated = true;
    s->key = id->as_bytes();
    guard.cancel();
    // A second attachment with the same key replaces the first; the older session is closed.
    if (auto old = attached.find(*id); old != attached.end()) old->second->close();
    attached[*id] = s;
    clients.store(attached.size());
    s->queue_frame(FrameType::ServerAccept, nullptr, {});
    kLog.debug("relay client {} attached", id->fmt_short());
    for (;;) {
      auto f = co_await s->read_frame();
      if (!f) break;
      if (f->type == FrameType::SendPacket) {
        forward(*s, *f);
      } else if (f->type == FrameType::Ping) {
        s->queue_frame(FrameType::Pong, nullptr, f->body);
      } else if (f->type != FrameType::Pong) {
        break;  // only the server sends the other kinds
      }
    }
    // The equality test stops a replaced session's cleanup from removing its replacement.
    if (auto it = attached.find(*id); it != attached.end() && it->second == s) {
      attached.erase(it);
      clients.store(attached.size());
    }
    if (cfg.access) cfg.access->on_disconnect(*id);
    kLog.debug("relay client {} gone", id->fmt_short());
  }
  co_await s->finish();
  all.erase(s);
}

void Server::State::forward(FramedSession& from, const Frame& f) {
  auto to = EndpointId::from_bytes(f.key);
  auto it = to ? attached.find(*to) : attached.end();
  if (it == attached.end()) {
    // The destination key is echoed back so the sender learns which peer is not attached.
    from.queue_frame(FrameType::PeerGone, &f.key, {});
    return;
  }
  // The source is the key stored at authentication, not anything the sender wrote; queue_packet
  // drops silently when the target's queue is full.
  it->second->queue_packet(FrameType::RecvPacket, from.key, f.body);
}

Result<Server, ServerErrorKind> Server::start(ServerConfig cfg) {
  Server out;
  out.st_ = std::make_unique<State>();
  auto& st = *out.st_;
  st.cfg = std::move(cfg);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(st.cfg.bind.ip_text(), ec);
  if (ec) return fail(ServerErrorKind::StartFailed, "bad listen address {}", st.cfg.bind.to_string());
  tcp::endpoint ep(ip, st.cfg.bind.port);
  st.acceptor.open(ep.protocol(), ec);
  if (!ec) st.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) st.acceptor.bind(ep, ec);
  if (!ec) st.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ServerErrorKind::StartFailed, "listening on {}: {}", st.cfg.bind.to_string(), ec.message());
  auto le = st.acceptor.local_endpoint(ec);
  // Reads back the bound address, so binding to port 0 reports the port the system chose.
  auto parsed = SocketAddr::parse(le.address().is_v6() ? "[" + le.address().to_string() + "]:" + std::to_string(le.port())
                                                       : le.address().to_string() + ":" + std::to_string(le.port()));
  st.local = parsed ? *parsed : st.cfg.bind;
  // The work guard keeps io.run from returning while no operation is pending.
  st.work.emplace(st.io.get_executor());
  asio::co_spawn(st.io, st.accept_loop(), asio::detached);
  st.running = true;
  st.thread = std::thread([s = &st] { s->io.run(); });
  kLog.info("relay server listening on {}", st.local.to_string());
  return out;
}

Server::Server() = default;
Server::Server(Server&& o) noexcept = default;

Server& Server::operator=(Server&& o) noexcept {
  if (this != &o) {
    // The server being replaced is shut down first, so its thread is joined before its State is
    // freed.
    stop();
    st_ = std::move(o.st_);
  }
  return *this;
}

Server::~Server() { stop(); }

bool Server::running() const { return st_ && st_->running; }
SocketAddr Server::local_addr() const { return st_ ? st_->local : SocketAddr{}; }
std::string Server::url() const { return "http://" + local_addr().to_string(); }
std::size_t Server::client_count() const { return st_ ? st_->clients.load() : 0; }

void Server::stop() {
  // exchange makes only the first stop do the shutdown.
  if (!st_ || !st_->running.exchange(false)) return;
  // The collections belong to the I/O thread, so closing happens there. Releasing the work guard
  // then lets run return once every coroutine ends.
  asio::post(st_->io, [s = st_.get()] {
    s->stopping = true;
    boost::system::error_code ec;
    s->acceptor.close(ec);
    for (auto& c : s->all) c->close();
  });
  st_->work.reset();
  st_->thread.join();
}

}  // namespace quillmet::quic::relay
