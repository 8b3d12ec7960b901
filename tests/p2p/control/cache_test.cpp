/*
 * Tests the shared status cache. The peer list, share URI and daemon stats are empty after a
 * reset, and each is handed out as a copy, so an earlier snapshot keeps its values after later
 * updates. Sync state is not held here but goes through the global sync_status, which counts each
 * change.
 */
#include "p2p/control/cache.hpp"

#include <gtest/gtest.h>

namespace quillmet::p2p::control::cache {
namespace {

TEST(StatusSnapshots, EmptyBeforeFirstRefreshAndCopiesStayPut) {
  reset_for_test();
  EXPECT_TRUE(get_peer_list().empty());
  EXPECT_EQ(get_share_uri(), "");
  EXPECT_EQ(get_daemon_stats(), DaemonStatusFull{});

  update_peer_list({FullPeerInfo::builder("a", "1.2.3.4:1").build()});
  update_share_uri("quillmet://node/one");
  DaemonStatusFull s;
  s.total_peers = 1;
  update_daemon_stats(s);
  auto peers = get_peer_list();
  auto uri = get_share_uri();
  auto stats = get_daemon_stats();

  // These updates must not reach peers, uri or stats taken above; only a fresh get_daemon_stats
  // sees the 9.
  update_peer_list({});
  update_share_uri("quillmet://node/two");
  s.total_peers = 9;
  update_daemon_stats(s);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].name, "a");
  EXPECT_EQ(uri, "quillmet://node/one");
  EXPECT_EQ(stats.total_peers, 1u);
  EXPECT_EQ(get_daemon_stats().total_peers, 9u);
  reset_for_test();
}

TEST(StatusSnapshots, SyncStateGoesThroughSyncStatus) {
  sync_status::reset_global_for_test();
  auto before = sync_status::global().change_counter();
  update_sync_state(sync_status::SyncState::Paused);
  EXPECT_EQ(get_sync_state(), sync_status::SyncState::Paused);
  EXPECT_EQ(sync_status::global().change_counter(), before + 1);
  // A raw stored value that matches no state reads back as Idle through get_sync_state.
  sync_status::global().store_raw_for_test(7);
  EXPECT_EQ(get_sync_state(), sync_status::SyncState::Idle);
  sync_status::reset_global_for_test();
}

TEST(NetworkInterface, ExtractAddresses) {
  // extract_addresses keeps each interface's address in list order, and returns nothing for an
  // empty list.
  EXPECT_TRUE(NetworkInterface::extract_addresses({}).empty());
  std::vector<NetworkInterface> list = {{"eth0", "10.0.0.1:1", "ethernet"}, {"wg0", "[2001:db8::1]:1", "vpn"}};
  EXPECT_EQ(NetworkInterface::extract_addresses(list), (std::vector<std::string>{"10.0.0.1:1", "[2001:db8::1]:1"}));
}

}  // namespace
}  // namespace quillmet::p2p::control::cache
