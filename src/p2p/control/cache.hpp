#pragma once
// Snapshots the daemon publishes for readers that must not touch or wait for it (HTTP API,
// control socket, heartbeat, pairing, workers). Readers always get a full copy.

#include <string>
#include <vector>

#include "p2p/v2/daemon/peer_snapshot.hpp"
#include "sync_status/sync_status.hpp"

namespace quillmet::p2p::control {

// One local network interface as the user interfaces show it.
struct NetworkInterface {
  std::string name;
  std::string address;
  std::string interface_type;  // "wifi", "ethernet", "vpn" or "other"

  static std::vector<std::string> extract_addresses(const std::vector<NetworkInterface>& list);

  bool operator==(const NetworkInterface&) const = default;
};

}  // namespace quillmet::p2p::control

namespace quillmet::p2p::control::cache {

using v2::daemon::DaemonStatusFull;
using v2::daemon::FullPeerInfo;

std::vector<FullPeerInfo> get_peer_list();
void update_peer_list(std::vector<FullPeerInfo> list);
std::string get_share_uri();
void update_share_uri(std::string uri);
DaemonStatusFull get_daemon_stats();
void update_daemon_stats(DaemonStatusFull s);

sync_status::SyncState get_sync_state();
void update_sync_state(sync_status::SyncState s);

void reset_for_test();

}  // namespace quillmet::p2p::control::cache
