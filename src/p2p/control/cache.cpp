/*
 * Holds the daemon's published peer list, share URI and status snapshot in three process-wide
 * Global holders, each a function-local static built on first use, and passes sync state through
 * to the sync_status global. Setters take their argument by value and move it in; getters return
 * the stored value by value.
 */
#include "p2p/control/cache.hpp"

#include "common/global.hpp"

namespace quillmet::p2p::control {

// Keeps the list's order and duplicates; an empty list gives an empty vector.
std::vector<std::string> NetworkInterface::extract_addresses(const std::vector<NetworkInterface>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& i : list) out.push_back(i.address);
  return out;
}

}  // namespace quillmet::p2p::control

namespace quillmet::p2p::control::cache {
namespace {

Global<std::vector<FullPeerInfo>>& peer_list() {
  static Global<std::vector<FullPeerInfo>> g;
  return g;
}
Global<std::string>& share_uri() {
  static Global<std::string> g;
  return g;
}
Global<DaemonStatusFull>& daemon_stats() {
  static Global<DaemonStatusFull> g;
  return g;
}

}  // namespace

std::vector<FullPeerInfo> get_peer_list() { return peer_list().get(); }
void update_peer_list(std::vector<FullPeerInfo> list) { peer_list().set(std::move(list)); }
std::string get_share_uri() { return share_uri().get(); }
void update_share_uri(std::string uri) { share_uri().set(std::move(uri)); }
DaemonStatusFull get_daemon_stats() { return daemon_stats().get(); }
void update_daemon_stats(DaemonStatusFull s) { daemon_stats().set(std::move(s)); }

sync_status::SyncState get_sync_state() { return sync_status::global().state(); }
void update_sync_state(sync_status::SyncState s) { sync_status::global().set(s); }

// Sync state is not cleared here, since it lives in the sync_status global rather than in a holder
// of this file.
void reset_for_test() {
  peer_list().reset_for_test();
  share_uri().reset_for_test();
  daemon_stats().reset_for_test();
}

}  // namespace quillmet::p2p::control::cache
