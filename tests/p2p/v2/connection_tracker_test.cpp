/*
 * Tests the tracker that maps peer address text to numeric node ids in both directions. The tests
 * cover exact-text records, a node moving between addresses, identity addresses, removal and
 * renaming. Each test builds a fresh tracker and checks results only through its public queries.
 * Expected address lists are written in byte order, so "HOST:1" comes before "host:1".
 */
#include "p2p/v2/connection_tracker.hpp"

#include <gtest/gtest.h>

#include "rt/rt.hpp"

namespace quillmet::p2p::v2 {
namespace {

using Addrs = std::vector<std::string>;

TEST(ConnectionTracker, AddKeepsOneRecordPerExactText) {
  ConnectionTracker t;
  t.add_peer_addr("host:1");
  t.update_node_id_addr(7, "host:1");
  // Adding an address that already has a record leaves its node link in place.
  t.add_peer_addr("host:1");
  EXPECT_EQ(t.get_node_id_for_addr("host:1"), 7u);
  // Records are keyed on the exact text, so a case variant becomes a second record.
  t.add_peer_addr("HOST:1");
  EXPECT_EQ(t.all_peer_addrs(), (Addrs{"HOST:1", "host:1"}));
  EXPECT_FALSE(t.get_node_id_for_addr("HOST:1"));  // tracked without node id
  EXPECT_FALSE(t.get_node_id_for_addr("other:1"));  // untracked
}

TEST(ConnectionTracker, NodeMovesToItsNewestAddressAndOldRecordKeepsTheNode) {
  ConnectionTracker t;
  t.update_node_id_addr(7, "a:1");
  // Only the newest address is listed for node 7, but the a:1 record still names node 7.
  t.update_node_id_addr(7, "b:1");
  EXPECT_EQ(t.get_addrs_for_node_id(7), (Addrs{"b:1"}));
  EXPECT_EQ(t.get_node_id_for_addr("a:1"), 7u);
  EXPECT_EQ(t.get_node_id_for_addr("b:1"), 7u);

  // Forgetting the older address drops the node even though it points elsewhere.
  t.set_node_endpoint(7, "abcdef0123456789");
  // Removing the stale record also drops the endpoint set just above.
  t.remove_peer_sync("a:1");
  EXPECT_TRUE(t.get_addrs_for_node_id(7).empty());
  EXPECT_TRUE(t.identity_addrs_for_node_id(7).empty());
  EXPECT_EQ(t.get_node_id_for_addr("b:1"), 7u);
  EXPECT_EQ(t.all_peer_addrs(), (Addrs{"b:1"}));
}

TEST(ConnectionTracker, IdentityAddresses) {
  ConnectionTracker t;
  EXPECT_TRUE(t.identity_addrs_for_node_id(9).empty());
  t.set_node_endpoint(9, "abcdef0123456789");
  EXPECT_EQ(t.identity_addrs_for_node_id(9), (Addrs{"iroh://abcdef0123456789"}));
  t.update_node_id_addr(9, "10.0.0.1:5");
  EXPECT_EQ(t.identity_addrs_for_node_id(9), (Addrs{"10.0.0.1:5", "iroh://abcdef0123456789"}));
}

TEST(ConnectionTracker, RemovingAnAddressWithoutNodeLeavesNodesAlone) {
  ConnectionTracker t;
  t.update_node_id_addr(3, "a:1");
  t.add_peer_addr("x:1");
  t.remove_peer_sync("x:1");
  // Removing a record without a node, or an unknown address, changes no node.
  t.remove_peer_sync("never:1");
  EXPECT_EQ(t.get_addrs_for_node_id(3), (Addrs{"a:1"}));
  // remove_peer returns an awaitable, so a current-thread runtime runs it to completion here.
  rt::Runtime rt(rt::Runtime::CurrentThread{});
  rt.block_on(t.remove_peer("a:1"));
  EXPECT_TRUE(t.all_peer_addrs().empty());
  EXPECT_TRUE(t.get_addrs_for_node_id(3).empty());
}

TEST(ConnectionTracker, MoveCarriesTheRecordToTheWorkingAddress) {
  ConnectionTracker t;
  t.update_node_id_addr(4, "old:1");
  t.add_peer_addr("bare:1");
  t.move_addr("old:1", "new:1");
  t.move_addr("bare:1", "bare2:1");
  // Moving an unknown address creates nothing.
  t.move_addr("missing:1", "x:1");
  EXPECT_EQ(t.all_peer_addrs(), (Addrs{"bare2:1", "new:1"}));
  EXPECT_EQ(t.get_node_id_for_addr("new:1"), 4u);
  EXPECT_EQ(t.get_addrs_for_node_id(4), (Addrs{"new:1"}));
  EXPECT_FALSE(t.get_node_id_for_addr("bare2:1"));
  // Moving a record onto its own address keeps its node link.
  t.move_addr("new:1", "new:1");
  EXPECT_EQ(t.get_node_id_for_addr("new:1"), 4u);
}

}  // namespace
}  // namespace quillmet::p2p::v2
