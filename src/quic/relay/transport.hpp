#pragma once
// A relay attachment as one of the endpoint's transports. The stack sees label addresses (one
// local label per relay, one remote label per peer key) that never touch a socket; packets for
// a remote label travel through the relay to that key.

#include <deque>
#include <map>
#include <memory>

#include "quic/core.hpp"
#include "quic/relay/client.hpp"

namespace quillmet::quic::relay {

class RelayTransport final : public detail::Transport {
 public:
  RelayTransport(detail::Core& core, std::string url, bool home);
  ~RelayTransport() override;
  PathKind kind() const override { return PathKind::Relay; }
  const detail::Addr& local() const override { return local_; }
  bool send(const detail::Addr& remote, const std::uint8_t* data, std::size_t len, std::size_t segment) override;
  bool blocked() const override { return false; }
  std::string describe(const detail::Addr& remote) const override;
  void start() override;
  void close() override;

  const std::string& url() const { return url_; }
  bool is_home() const { return home_; }
  bool connected() const { return client_ && client_->connected(); }
  detail::Addr label_for(const EndpointId& peer);

 private:
  void on_packet(const EndpointId& from, ByteView packet);
  void on_state(bool up, const std::string& why);
  detail::Core& core_;
  std::string url_;
  bool home_;
  detail::Addr local_;
  std::uint16_t index_;
  std::shared_ptr<Client> client_;
  std::map<EndpointId, std::uint32_t> labels_;
  std::vector<EndpointId> peers_;  // by label number - 1
  // Packets sent while attaching go out once attached, so a first handshake does not wait
  // for a retransmission.
  std::deque<std::pair<EndpointId, Bytes>> early_;
  bool closed_ = false;
};

// The same relay written two ways ("http://h:1/" and "http://h:1") compares equal.
bool same_relay(std::string_view a, std::string_view b);

}  // namespace quillmet::quic::relay
