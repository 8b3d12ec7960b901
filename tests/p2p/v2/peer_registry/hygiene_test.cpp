/*
 * Tests the pure checks that keep the peer list tidy: spotting entries that are this device
 * itself, stale duplicates of a peer under the same name, and leftovers of this device's earlier
 * identities. It also covers the rows built for peer exchange and for pending removals. Node
 * liveness is passed in as a predicate, so each case states exactly which node ids count as alive.
 */
#include "p2p/v2/peer_registry/hygiene.hpp"

#include <gtest/gtest.h>

namespace quillmet::p2p::v2::peer_registry {
namespace {

using Strings = std::vector<std::string>;
const std::string kOwn = "abcdef0123456789";

ConfiguredPeer peer(const char* name, std::string addr, std::optional<std::uint64_t> node = std::nullopt,
                    bool transient = false) {
  ConfiguredPeer p(name, std::move(addr));
  p.node_id = node;
  p.transient = transient;
  return p;
}

// The set is copied into the lambda, so the predicate stays valid after the argument is gone.
NodeAlive alive_set(std::set<std::uint64_t> alive) {
  return [alive](std::uint64_t n) { return alive.contains(n); };
}

TEST(RegistryHygiene, SelfEntries) {
  auto by_node = peer("x", "iroh://ffffffffffffffff", 42);
  auto by_addr = peer("x", "iroh://" + kOwn + "?relay=r");
  auto by_alt = peer("x", "10.0.0.1:7");
  by_alt.addresses = {"10.0.0.2:7", "iroh://" + kOwn + "?relay=x"};
  auto other_case = peer("x", "iroh://ABCDEF0123456789");
  auto stranger = peer("x", "iroh://1111111111111111", 7);

  // An entry is self when its node id equals ours, or when any of its addresses carries our
  // endpoint hex in the same case; an empty or absent hex turns the address check off.
  EXPECT_TRUE(hygiene::is_self_peer(by_node, 42, kOwn));
  EXPECT_TRUE(hygiene::is_self_peer(by_addr, 42, kOwn));
  EXPECT_TRUE(hygiene::is_self_peer(by_alt, std::nullopt, kOwn));
  EXPECT_FALSE(hygiene::is_self_peer(other_case, std::nullopt, kOwn));
  EXPECT_FALSE(hygiene::is_self_peer(by_addr, std::nullopt, ""));
  EXPECT_FALSE(hygiene::is_self_peer(by_addr, std::nullopt, std::nullopt));
  EXPECT_FALSE(hygiene::is_self_peer(stranger, 42, kOwn));

  const std::vector<ConfiguredPeer> list{stranger, by_addr, by_node, other_case};
  // Matches come back in list order.
  EXPECT_EQ(hygiene::find_self_entries(list, 42, kOwn), (Strings{by_addr.address, by_node.address}));
}

TEST(RegistryHygiene, SupersededDuplicates) {
  struct Case {
    std::vector<ConfiguredPeer> peers;
    std::set<std::uint64_t> alive;
    Strings superseded;
  };
  // In these cases an entry is reported when a same-named entry has a live, non-transient node and
  // its own node is not alive; the three-entry case lists both dead addresses in sorted order.
  const Case cases[] = {
      {{peer("Laptop", "b", 1), peer("Laptop", "a", 2)}, {2}, {"b"}},
      {{peer("Laptop", "b", 1), peer("Laptop", "a", 2)}, {}, {}},
      {{peer("Laptop", "b", 1), peer("Laptop", "a", 2)}, {1, 2}, {}},
      {{peer("Laptop", "b", 1), peer("Laptop", "a")}, {}, {}},
      {{peer("Laptop", "b", 1), peer("Laptop", "a", 2, true)}, {2}, {}},   // transient supersedes nothing
      {{peer("Laptop", "b", 1), peer("Desk", "a", 2)}, {2}, {}},           // other name
      {{peer("Laptop", "z", 1), peer("Laptop", "m", 3), peer("Laptop", "k", 2)}, {2}, {"m", "z"}},
      {{peer("Laptop", "b", 1), peer("Laptop", "a", 1)}, {}, {}},          // same identity twice
  };
  for (const auto& c : cases) EXPECT_EQ(supersede::find_superseded(c.peers, alive_set(c.alive)), c.superseded);
}

TEST(RegistryHygiene, StaleFormerSelf) {
  const std::vector<ConfiguredPeer> peers{
      peer("Desk", "old", 5),                       // listed
      peer("Desk", "alive", 6),                     // alive
      peer("Desk", "noid"),                         // no node id
      peer("Desk", "mine", 9),                      // our own node id
      peer("Desk", "iroh://" + kOwn, 8),            // our current endpoint
      peer("Desk", "transient", 10, true),
      peer("Other", "name", 11),
  };
  // Only "old" qualifies: it has the same name, a node id that is not alive, not ours and not on
  // our endpoint, and it is not transient.
  EXPECT_EQ(hygiene::find_stale_former_self(peers, "Desk", 9, kOwn, alive_set({6})), Strings{"old"});
  const std::vector<ConfiguredPeer> local{peer(" Localhost ", "old", 5)};
  // With this name nothing is reported, even for an entry that would otherwise qualify.
  EXPECT_TRUE(hygiene::find_stale_former_self(local, " Localhost ", 9, kOwn, alive_set({})).empty());
}

TEST(RegistryHygiene, PeerExchangeView) {
  PeerRegistry reg;
  auto direct_only = peer("a", "10.0.0.1:7");
  reg.add_peer(direct_only);
  auto iroh = peer("b", "iroh://h?addrs=10.0.0.1%3A7");
  reg.add_peer(iroh);
  auto synced = peer("c", "iroh://k?relay=https%3A%2F%2Fr.example%2F");
  synced.last_sync = 77;
  reg.add_peer(synced);
  auto rows = hygiene::pex_sources(reg);
  // Rows are sorted by endpoint hex so the check does not depend on the order they come back in;
  // the socket-only peer yields no row.
  std::ranges::sort(rows, {}, &PexSource::endpoint_hex);
  ASSERT_EQ(rows.size(), 2u);
  // Relay URLs are decoded and direct addresses listed as host:port, with last_sync at 0 when
  // never set.
  EXPECT_EQ(rows[0], (PexSource{"h", "b", std::nullopt, {"10.0.0.1:7"}, 0}));
  EXPECT_EQ(rows[1], (PexSource{"k", "c", "https://r.example/", {}, 77}));
}

TEST(RegistryHygiene, EndpointPeerListSkipsRowsWithoutOne) {
  std::vector<daemon::FullPeerInfo> rows(2);
  rows[0].name = "a";
  rows[0].address = "10.0.0.1:7";
  rows[1].name = "b";
  rows[1].address = "10.0.0.2:7";
  rows[1].addresses = {"iroh://h"};
  // Only rows with an iroh form in addresses are listed; the primary socket address is not
  // consulted.
  auto list = hygiene::iroh_peer_list(rows);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, "b");
  EXPECT_EQ(list[0].second, "iroh://h");
}

TEST(RegistryHygiene, RemoveIntentRows) {
  RemoveIntent i;
  i.node_id = 255;
  i.removed_by = "desk";
  i.victim_addrs = {"iroh://v"};
  i.targets = {"t1", "t2"};
  i.delivered = {"t2"};
  i.needs_hub = true;
  RemoveIntentSet set;
  set.intents()["node:ff"] = i;
  auto rows = hygiene::remove_intent_rows(set);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, "node:ff");
  EXPECT_EQ(rows[0].node_id_hex, "ff");
  // Undelivered is the targets minus those already delivered, and the key's node id prints as
  // lower-case hex.
  EXPECT_EQ(rows[0].undelivered, Strings{"t1"});
  EXPECT_FALSE(rows[0].is_complete);
  EXPECT_EQ(rows[0].targets, i.targets);
}

}  // namespace
}  // namespace quillmet::p2p::v2::peer_registry
