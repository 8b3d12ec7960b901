// The relay server and client over loopback: attachment, forwarding by key, refusals, caps.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "quic/relay/client.hpp"
#include "quic/relay/server.hpp"

namespace quillmet::quic::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What one client saw, filled from the client thread.
struct Seen {
  // Guards every field below; the client callbacks write under it and the test reads under it
  // through wait.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<EndpointId, Bytes>> packets;
  std::vector<EndpointId> gone;
  std::vector<std::pair<bool, std::string>> states;

  // Waits up to 10s for pred, which runs with mu held, and returns the predicate's last result.
  template <class P>
  bool wait(P pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, pred);
  }
  // Reads states without locking, so it is called only from predicates passed to wait.
  bool connected() {
    return !states.empty() && states.back().first;
  }
};

// Short reconnect backoff, 20 to 200 ms, keeps the tests fast when a client retries.
ClientConfig fast_backoff() {
  ClientConfig c;
  c.backoff_min = 20ms;
  c.backoff_max = 200ms;
  return c;
}

// Runs relay clients on one io_context thread; every call into a client is posted to that thread.
// The work guard keeps io_.run() from returning while no handler is queued.
class ClientThread {
 public:
  // io_ is declared before work_ and th_, so it exists before the guard binds to it and the thread
  // starts running it.
  ClientThread() : work_(io_.get_executor()), th_([this] { io_.run(); }) {}
  ~ClientThread() {
    // Clients are released on the io thread first, then the guard is dropped so run() can return
    // and the thread be joined.
    run([this] { clients_.clear(); });
    work_.reset();
    th_.join();
  }
  template <class F>
  void run(F f) {
    // Blocks the caller until f has run on the io thread. Calling run from the io thread itself
    // would wait forever, since the posted handler could not run.
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
  // The callbacks hold seen by reference, so a Seen must outlive the ClientThread whose client
  // reports into it. The tests declare their Seen objects before the thread for this reason.
  std::size_t add(const SecretKey& key, const std::string& url, Seen& seen) {
    std::size_t idx = 0;
    run([&] {
      ClientEvents ev;
      ev.on_packet = [&seen](const EndpointId& from, ByteView p) {
        std::lock_guard l(seen.mu);
        seen.packets.emplace_back(from, Bytes(p.begin(), p.end()));
        seen.cv.notify_all();
      };
      ev.on_state = [&seen](bool up, const std::string& why) {
        std::lock_guard l(seen.mu);
        seen.states.emplace_back(up, why);
        seen.cv.notify_all();
      };
      ev.on_peer_gone = [&seen](const EndpointId& who) {
        std::lock_guard l(seen.mu);
        seen.gone.push_back(who);
        seen.cv.notify_all();
      };
      auto c = Client::create(io_, key, url, std::move(ev), fast_backoff());
      c->start();
      clients_.push_back(c);
      idx = clients_.size() - 1;
    });
    return idx;
  }
  bool send(std::size_t idx, const EndpointId& to, Bytes data) {
    bool ok = false;
    run([&] { ok = clients_[idx]->send(to, data); });
    return ok;
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread th_;
  std::vector<std::shared_ptr<Client>> clients_;
};

Server start_server(ServerConfig cfg = {}) {
  // Always binds an ephemeral loopback port, overriding whatever bind the caller set.
  cfg.bind = SocketAddr::v4_loopback(0);
  auto s = Server::start(std::move(cfg));
  if (!s) throw std::runtime_error(s.error().message);
  return std::move(*s);
}

TEST(RelayServer, ForwardsPacketsBetweenAttachedClientsByKey) {
  auto server = start_server();
  EXPECT_TRUE(server.url().starts_with("http://127.0.0.1:"));
  ClientThread t;
  auto a = SecretKey::generate(), b = SecretKey::generate();
  Seen sa, sb;
  auto ia = t.add(a, server.url(), sa);
  auto ib = t.add(b, server.url(), sb);
  ASSERT_TRUE(sa.wait([&] { return sa.connected(); }));
  ASSERT_TRUE(sb.wait([&] { return sb.connected(); }));
  // Both attached clients are counted by the server.
  EXPECT_EQ(server.client_count(), 2u);

  Bytes big(60'000, 0x5a);
  ASSERT_TRUE(t.send(ia, b.public_key(), to_bytes("hello b")));
  ASSERT_TRUE(t.send(ia, b.public_key(), big));
  ASSERT_TRUE(t.send(ib, a.public_key(), to_bytes("hello a")));
  // Packets from one sender arrive in send order, so sb.packets[1] is the 60,000-byte one.
  ASSERT_TRUE(sb.wait([&] { return sb.packets.size() == 2; }));
  ASSERT_TRUE(sa.wait([&] { return sa.packets.size() == 1; }));
  EXPECT_EQ(sb.packets[0].first, a.public_key());
  EXPECT_EQ(sb.packets[0].second, to_bytes("hello b"));
  EXPECT_EQ(sb.packets[1].second, big);
  EXPECT_EQ(sa.packets[0].first, b.public_key());

  // A key nobody attached with: the sender learns the peer is gone.
  auto nobody = SecretKey::generate().public_key();
  // send succeeds even for an unattached key; the relay then reports the key as gone back to the
  // sender.
  ASSERT_TRUE(t.send(ia, nobody, to_bytes("x")));
  ASSERT_TRUE(sa.wait([&] { return !sa.gone.empty(); }));
  EXPECT_EQ(sa.gone[0], nobody);
}

// Allows only keys in allowed and records every disconnect. mu guards disconnected, which the test
// reads under the same lock.
struct AllowList : AccessControl {
  std::set<EndpointId> allowed;
  std::mutex mu;
  std::vector<EndpointId> disconnected;
  AccessDecision on_connect(const EndpointId& k) override {
    return allowed.contains(k) ? AccessDecision::allow() : AccessDecision::deny("node not in relay allowlist");
  }
  void on_disconnect(const EndpointId& k) override {
    std::lock_guard l(mu);
    disconnected.push_back(k);
  }
};

TEST(RelayServer, AccessHookRefusesUnknownKeysWithItsReason) {
  auto access = std::make_shared<AllowList>();
  auto known = SecretKey::generate(), stranger = SecretKey::generate();
  access->allowed.insert(known.public_key());
  ServerConfig cfg;
  cfg.access = access;
  auto server = start_server(cfg);
  Seen sk, ss;
  {
    ClientThread t;
    t.add(known, server.url(), sk);
    t.add(stranger, server.url(), ss);
    ASSERT_TRUE(sk.wait([&] { return sk.connected(); }));
    ASSERT_TRUE(ss.wait([&] { return !ss.states.empty(); }));
    EXPECT_FALSE(ss.states[0].first);
    // The client reports the hook's deny reason, prefixed with "relay refused: ".
    EXPECT_EQ(ss.states[0].second, "relay refused: node not in relay allowlist");
    EXPECT_EQ(server.client_count(), 1u);
  }
  // The known client's thread is gone: the hook hears of the disconnect.
  for (int i = 0; i < 1000 && server.client_count() != 0; ++i) std::this_thread::sleep_for(5ms);
  std::lock_guard l(access->mu);
  EXPECT_EQ(access->disconnected, std::vector<EndpointId>{known.public_key()});
}

TEST(RelayServer, RefusesClientsBeyondTheCap) {
  ServerConfig cfg;
  // With a cap of one, the second client is answered with HTTP 503 instead of being attached.
  cfg.max_clients = 1;
  auto server = start_server(cfg);
  ClientThread t;
  Seen s1, s2;
  t.add(SecretKey::generate(), server.url(), s1);
  ASSERT_TRUE(s1.wait([&] { return s1.connected(); }));
  t.add(SecretKey::generate(), server.url(), s2);
  ASSERT_TRUE(s2.wait([&] { return !s2.states.empty(); }));
  EXPECT_EQ(s2.states[0].second, "relay answered 503 Service Unavailable");
}

// Speaks raw bytes to the server and returns its whole answer.
std::string raw_exchange(const SocketAddr& at, const std::string& req) {
  // Reads until the server closes the connection. The error_code receives the end-of-stream so
  // read returns what arrived instead of throwing.
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address(at.ip_text()), at.port});
  asio::write(sock, asio::buffer(req));
  std::string out;
  boost::system::error_code ec;
  asio::read(sock, asio::dynamic_buffer(out), ec);
  return out;
}

TEST(RelayServer, AnswersPlainHttpAndBrokenFramingWithoutAttaching) {
  auto server = start_server();
  struct Case {
    std::string request;
    std::string status;
  };
  // Only a GET carrying both the Connection and Upgrade headers gets 101. The plain GET and the
  // POST get 426, and other paths get 404. An empty expected status matches any answer, so the
  // garbage case is checked only through the final client count.
  std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404"},
      {"GET /quillmet-relay HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 426"},
      {"POST /quillmet-relay HTTP/1.1\r\nHost: x\r\nUpgrade: quillmet-relay/1\r\n\r\n", "HTTP/1.1 426"},
      {"garbage\r\n\r\n", ""},
      // Upgraded, then a frame of an unknown type instead of the key proof: dropped.
      {"GET /quillmet-relay HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: quillmet-relay/1\r\n\r\n\x63\0\0\0\0",
       "HTTP/1.1 101"},
  };
  for (auto& c : cases) {
    auto answer = raw_exchange(server.local_addr(), c.request);
    EXPECT_TRUE(answer.starts_with(c.status)) << c.request << " -> " << answer;
  }
  // None of the requests leaves an attached client.
  EXPECT_EQ(server.client_count(), 0u);
}

TEST(RelayClient, ParsesRelayUrls) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    std::uint16_t port;
    bool tls;
  };
  // https and wss set tls and default to port 443; bracketed IPv6 hosts come back without
  // brackets. Other schemes and scheme-less text are rejected.
  std::vector<Case> cases = {
      {"http://127.0.0.1:19234", true, "127.0.0.1", 19234, false},
      {"http://127.0.0.1:19234/", true, "127.0.0.1", 19234, false},
      {"ws://relay.example:8080", true, "relay.example", 8080, false},
      {"https://relay.example/", true, "relay.example", 443, true},
      {"wss://relay.example", true, "relay.example", 443, true},
      {"http://[::1]:5", true, "::1", 5, false},
      {"ftp://relay.example", false, "", 0, false},
      {"relay.example:80", false, "", 0, false},
      {"not a url", false, "", 0, false},
  };
  for (auto& c : cases) {
    auto t = parse_relay_url(c.url);
    ASSERT_EQ(t.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->tls, c.tls) << c.url;
  }
}

}  // namespace
}  // namespace quillmet::quic::relay
