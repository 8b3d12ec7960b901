/*
 * Gives each relay attachment made-up IPv6 addresses so the QUIC stack can treat a relay like any
 * other transport. The local label carries this transport's process-wide index with peer number 0,
 * and each peer key gets a number the first time it is seen. send maps a remote label back to its
 * key and passes the segments to the relay client. While the client is not connected, up to
 * kMaxEarly segments are queued. on_packet labels the sender and feeds the core under core_.mu,
 * and on_state sends or drops the queue and then republishes home-relay status.
 */
#include "quic/relay/transport.hpp"

#include <netinet/in.h>

#include <atomic>
#include <cstring>

#include "logging/log.hpp"

namespace quillmet::quic::relay {

namespace {
constexpr logging::Target kLog{"quillmet::quic::relay::transport"};
constexpr std::size_t kMaxEarly = 64;
// fd51:7175:696c::/48, a unique-local prefix no socket of ours ever binds.
constexpr std::uint8_t kPrefix[6] = {0xfd, 0x51, 0x71, 0x75, 0x69, 0x6c};

// Byte layout: prefix in bytes 0-5, relay index big-endian in 6-7, peer number big-endian in
// 12-15; the port is 1 for the local label (peer 0) and 2 otherwise. Example: relay 3 and peer 258
// give bytes 6-7 = 00 03 and bytes 12-15 = 00 00 01 02.
detail::Addr label(std::uint16_t relay, std::uint32_t peer) {
  detail::Addr a;
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  s6->sin6_family = AF_INET6;
  s6->sin6_port = htons(peer == 0 ? 1 : 2);
  std::memcpy(s6->sin6_addr.s6_addr, kPrefix, sizeof kPrefix);
  s6->sin6_addr.s6_addr[6] = static_cast<std::uint8_t>(relay >> 8);
  s6->sin6_addr.s6_addr[7] = static_cast<std::uint8_t>(relay);
  for (int i = 0; i < 4; ++i) s6->sin6_addr.s6_addr[12 + i] = static_cast<std::uint8_t>(peer >> (24 - 8 * i));
  a.len = sizeof(sockaddr_in6);
  return a;
}

// Inverse of label: anything that is not IPv6, has another prefix or carries another relay's index
// gives nullopt. The port is not checked, so the local label decodes to 0.
std::optional<std::uint32_t> peer_of(const detail::Addr& a, std::uint16_t relay) {
  if (a.ss.ss_family != AF_INET6) return std::nullopt;
  auto* s6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
  if (std::memcmp(s6->sin6_addr.s6_addr, kPrefix, sizeof kPrefix) != 0) return std::nullopt;
  if (s6->sin6_addr.s6_addr[6] != (relay >> 8) || s6->sin6_addr.s6_addr[7] != (relay & 0xff)) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | s6->sin6_addr.s6_addr[12 + i];
  return n;
}

// Each RelayTransport takes the next value, so labels from different relays differ in bytes 6-7
// and peer_of rejects labels that belong to another relay.
std::atomic<std::uint16_t> next_index{1};

// Removes every trailing slash, so "h//" and "h" compare equal.
std::string_view trim_slash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

bool same_relay(std::string_view a, std::string_view b) { return trim_slash(a) == trim_slash(b); }

RelayTransport::RelayTransport(detail::Core& core, std::string url, bool home)
    : core_(core), url_(std::move(url)), home_(home), index_(next_index.fetch_add(1)) {
  // The local label is peer number 0, which send and describe reject as a destination.
  local_ = label(index_, 0);
}

RelayTransport::~RelayTransport() { close(); }

detail::Addr RelayTransport::label_for(const EndpointId& peer) {
  // A new key gets peers_.size() + 1, so the first peer is 1 and the second is 2, and peers_[n -
  // 1] maps a number back to its key. Numbers are never reused while this object lives.
  auto [it, fresh] = labels_.try_emplace(peer, static_cast<std::uint32_t>(peers_.size() + 1));
  if (fresh) peers_.push_back(peer);
  return label(index_, it->second);
}

std::string RelayTransport::describe(const detail::Addr& remote) const {
  auto n = peer_of(remote, index_);
  // A foreign, local or out-of-range label is shown as "?".
  std::string who = n && *n >= 1 && *n <= peers_.size() ? peers_[*n - 1].fmt_short() : "?";
  return "relay:" + url_ + "#" + who;
}

void RelayTransport::start() {
  // Does nothing once a client exists or after close, so repeated start calls create only one
  // client.
  if (client_ || closed_) return;
  ClientEvents ev;
  ev.on_packet = [this](const EndpointId& from, ByteView p) { on_packet(from, p); };
  ev.on_state = [this](bool up, const std::string& why) { on_state(up, why); };
  client_ = Client::create(core_.io, core_.key, url_, std::move(ev));
  client_->start();
}

void RelayTransport::close() {
  // Idempotent. Queued early packets are dropped, not sent.
  if (closed_) return;
  closed_ = true;
  early_.clear();
  if (client_) client_->stop();
}

bool RelayTransport::send(const detail::Addr& remote, const std::uint8_t* data, std::size_t len, std::size_t segment) {
  auto n = peer_of(remote, index_);
  // Returning true for a label this relay does not own makes the stack treat the datagram as sent
  // and lost.
  if (!n || *n == 0 || *n > peers_.size() || closed_) return true;  // not ours: lost like a stray datagram
  const auto& to = peers_[*n - 1];
  // A segment of 0 sends the whole buffer as one packet. Example: len 2500 with segment 1200 gives
  // 1200, 1200 and 100.
  if (segment == 0) segment = len;
  for (std::size_t off = 0; off < len; off += segment) {
    std::size_t l = std::min(segment, len - off);
    ByteView p(data + off, l);
    if (client_ && client_->connected()) {
      client_->send(to, p);
    } else if (early_.size() < kMaxEarly) {
      early_.emplace_back(to, Bytes(p.begin(), p.end()));
    }
  }
  core_.datagrams_sent.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void RelayTransport::on_packet(const EndpointId& from, ByteView packet) {
  // Relay client callbacks take the core mutex because label_for may grow labels_ and peers_, and
  // because core_.on_datagram runs under it.
  std::lock_guard lock(core_.mu);
  if (closed_) return;
  auto remote = label_for(from);
  core_.on_datagram(*this, remote, packet.data(), packet.size());
  core_.flush_touched();
}

void RelayTransport::on_state(bool up, const std::string& why) {
  std::lock_guard lock(core_.mu);
  if (up) {
    kLog.debug("attached to relay {}", url_);
    // Queued packets go out in the order they were sent. The queue is cleared on either outcome,
    // so packets queued before a failed attach are lost.
    for (auto& [to, p] : early_) client_->send(to, p);
  } else {
    kLog.debug("relay {} not attached: {}", url_, why);
  }
  early_.clear();
  core_.relay_state_changed();
}

}  // namespace quillmet::quic::relay

namespace quillmet::quic {

// No relays are built in. The static lets callers keep the reference.
const std::vector<std::string>& default_relay_urls() {
  static const std::vector<std::string> none;
  return none;
}

}  // namespace quillmet::quic

namespace quillmet::quic::detail {

// Reuses any relay transport, home or not, whose URL matches up to trailing slashes. Otherwise it
// creates and starts a non-home one, but only while the core is open and the URL parses; otherwise
// it returns nullptr.
Transport* Core::relay_transport(const std::string& url) {
  for (auto& t : transports) {
    if (t->kind() != PathKind::Relay) continue;
    if (relay::same_relay(static_cast<relay::RelayTransport&>(*t).url(), url)) return t.get();
  }
  if (closing || closed || !relay::parse_relay_url(url)) return nullptr;
  transports.push_back(std::make_unique<relay::RelayTransport>(*this, url, false));
  transports.back()->start();
  return transports.back().get();
}

// Precondition: relay must be a RelayTransport, since the cast is unchecked.
Addr Core::relay_label(Transport& relay, const EndpointId& peer) {
  return static_cast<relay::RelayTransport&>(relay).label_for(peer);
}

// Only home relays are reported. A new list is sent only when it differs, so receivers are not
// woken for an unchanged status.
void Core::relay_state_changed() {
  std::vector<RelayStatus> list;
  for (auto& t : transports) {
    if (t->kind() != PathKind::Relay) continue;
    auto& r = static_cast<relay::RelayTransport&>(*t);
    if (r.is_home()) list.push_back({r.url(), r.connected()});
  }
  if (list != relay_status.borrow()) relay_status.send(std::move(list));
}

}  // namespace quillmet::quic::detail
