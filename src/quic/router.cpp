/*
 * Serves an endpoint's incoming connections by ALPN. The builder collects protocol handlers, and
 * spawn advertises their names on the endpoint and starts an accept loop. The loop runs the
 * matching handler for each connection as its own named task. State, shared by Router copies, owns
 * the loop handle, so destroying the last copy aborts the loop.
 */
#include <algorithm>
#include <atomic>

#include "logging/log.hpp"
#include "quic/endpoint.hpp"
#include "rt/rt.hpp"

namespace quillmet::quic {
namespace {
constexpr logging::Target kLog{"quillmet::quic::router"};
}

// Dropping the last handle stops the accept loop, so a replaced router just goes away.
struct Router::State {
  Endpoint ep;
  rt::JoinHandle<void> loop;
  ~State() { loop.abort(); }
};

Router::RouterBuilder& Router::RouterBuilder::accept(std::string alpn, Handler handler) {
  handlers_.emplace_back(std::move(alpn), std::move(handler));
  return *this;
}

namespace {

using Handlers = std::vector<std::pair<std::string, Router::Handler>>;

// The loop ends when accept yields no connection. Handlers run in separate tasks, so a slow
// handler does not delay later accepts. With duplicate ALPNs, the first handler registered wins.
rt::Task<void> accept_loop(Endpoint ep, Handlers handlers) {
  for (;;) {
    auto conn = co_await ep.accept();
    if (!conn) co_return;
    auto alpn = conn->alpn();
    auto it = std::find_if(handlers.begin(), handlers.end(), [&](auto& h) { return h.first == alpn; });
    if (it == handlers.end()) {
      // The protocol list changed under this connection: it is not ours to serve.
      conn->close(0, "unsupported protocol");
      continue;
    }
    auto handler = it->second;
    // The lambda takes the handler and connection by value, so both live in the coroutine frame
    // after this iteration moves on.
    rt::spawn(fmt::format("quic-conn-{}", conn->stable_id()),
              [](Router::Handler h, Connection c) -> rt::Task<void> { co_await h(std::move(c)); }(handler, *conn));
  }
}

}  // namespace

Router Router::RouterBuilder::spawn() {
  Router r;
  r.st_ = std::make_shared<State>();
  r.st_->ep = ep_;
  std::vector<std::string> alpns;
  for (auto& h : handlers_) alpns.push_back(h.first);
  // The names are set before the loop starts, so the endpoint only advertises protocols the loop
  // can route.
  ep_.set_alpns(alpns);
  kLog.debug("router serving {} protocol(s)", alpns.size());
  r.st_->loop = rt::spawn("quic-router", accept_loop(ep_, handlers_));
  return r;
}

const Endpoint& Router::endpoint() const { return st_->ep; }

void Router::shutdown() {
  if (st_) st_->loop.abort();
}

bool Router::is_finished() const { return !st_ || st_->loop.is_finished(); }

rt::Task<void> Router::finished() const {
  if (!st_) co_return;
  // Copies the handle so the wait does not use st_ across the suspension.
  auto loop = st_->loop;
  (void)co_await loop.join();
}

}  // namespace quillmet::quic
