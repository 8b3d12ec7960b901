/*
 * Tests PeerRegistry's core bookkeeping: filing each peer under a canonical key, merging a
 * repeated add into the existing entry, transient entries, moving an entry to a new node id,
 * removal, in-place updates and the increasing added_at stamp. The registry keeps name and node-id
 * indexes beside its entries. Several tests check that each operation leaves those indexes
 * pointing at the right entry or at nothing.
 */
#include "p2p/v2/peer_registry/mod.hpp"

#include <gtest/gtest.h>

#include "support/clock.hpp"

namespace quillmet::p2p::v2::peer_registry {
namespace {

using Strings = std::vector<std::string>;

ConfiguredPeer peer(const char* name, const char* addr, std::optional<std::uint64_t> node = std::nullopt) {
  ConfiguredPeer p(name, addr);
  p.node_id = node;
  return p;
}

TEST(PeerRegistry, AddFilesUnderCanonicalKeyAndKeepsTheFullForm) {
  PeerRegistry reg;
  reg.add_peer(peer("Laptop", "iroh://ABCDEF0123456789?relay=r"));
  // The key lower-cases the endpoint and drops the query; the written form is kept in addresses
  // after the key, and its relay parameter fills relay_url.
  auto* e = reg.get("iroh://abcdef0123456789");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->address, "iroh://abcdef0123456789");
  EXPECT_EQ(e->addresses, (Strings{"iroh://abcdef0123456789", "iroh://ABCDEF0123456789?relay=r"}));
  EXPECT_EQ(e->relay_url, "r");
  // Every written form finds the same entry.
  EXPECT_EQ(reg.get("  IROH://ABCDEF0123456789?relay=other "), e);
  EXPECT_EQ(reg.get_by_name("Laptop"), e);
  // Persisting gives back the form the peer was added with, not the key.
  EXPECT_EQ(ConfiguredPeer::persist_address(*e), "iroh://ABCDEF0123456789?relay=r");

  reg.add_peer(peer("Desk", "192.168.1.5:15280"));
  EXPECT_EQ(reg.get("192.168.1.5:15280")->addresses, Strings{"192.168.1.5:15280"});
  EXPECT_EQ(ConfiguredPeer::persist_address(*reg.get("192.168.1.5:15280")), "192.168.1.5:15280");
}

TEST(PeerRegistry, AddCanonicalisesAddressListAndDropsEmptyEndpoints) {
  PeerRegistry reg;
  auto p = peer("A", "iroh://h?x=1&relay=r");
  p.addresses = {"iroh://h?addrs=10.0.0.2%3A1%2C10.0.0.1%3A1", "iroh://?relay=x", "iroh://h?addrs=10.0.0.1%3A1%2C10.0.0.2%3A1"};
  reg.add_peer(std::move(p));
  // The empty-endpoint form is dropped, the two addrs orders canonicalise to one entry, and the
  // incoming address loses its unknown x parameter before it is appended.
  auto* e = reg.get("iroh://h");
  ASSERT_TRUE(e);
  // Key first, repeats merged, the incoming address's canonical form appended.
  EXPECT_EQ(e->addresses, (Strings{"iroh://h", "iroh://h?addrs=10.0.0.1%3A1%2C10.0.0.2%3A1", "iroh://h?relay=r"}));
  EXPECT_EQ(e->relay_url, "r");
}

TEST(PeerRegistry, TransientEntries) {
  PeerRegistry reg;
  reg.add_peer(peer("Stored", "iroh://aaaa"));
  // A transient add for a stored peer leaves its name, addresses and non-transient state alone.
  reg.add_transient("Gossip", "iroh://AAAA?relay=r");
  EXPECT_EQ(reg.get("iroh://aaaa")->name, "Stored");
  EXPECT_EQ(reg.get("iroh://aaaa")->addresses, Strings{"iroh://aaaa"});
  EXPECT_FALSE(reg.is_transient("iroh://aaaa"));

  reg.add_transient("Passing", "iroh://bbbb");
  EXPECT_TRUE(reg.is_transient("iroh://bbbb"));
  EXPECT_EQ(reg.get("iroh://bbbb")->source, PeerSource::Gossip);
  auto hub = peer("FromHub", "iroh://bbbb?relay=r");
  hub.source = PeerSource::Hub;
  // A later add from the hub makes the entry permanent and takes its source, yet keeps the first
  // name.
  reg.add_peer(std::move(hub));
  auto* e = reg.get("iroh://bbbb");
  EXPECT_FALSE(e->transient);
  EXPECT_EQ(e->source, PeerSource::Hub);
  EXPECT_EQ(e->name, "Passing");
  EXPECT_FALSE(reg.is_transient("iroh://unknown"));
}

TEST(PeerRegistry, MergeKeepsNameNodeIdAuthAndRelay) {
  PeerRegistry reg;
  auto first = peer("First", "iroh://h?relay=r1", 1);
  first.auth_code = "one";
  first.rtt_ms = 40;
  reg.add_peer(std::move(first));
  auto second = peer("Second", "iroh://h?relay=r2&addrs=10.0.0.1%3A1", 2);
  second.auth_code = "two";
  second.alternates = {"10.0.0.9:1"};
  second.rtt_ms = 99;
  reg.add_peer(std::move(second));

  // On a merge, the first entry's name, node id, auth code, relay and round trip win. The new
  // address is appended and the alternates come from the newcomer, while its name and node id are
  // left unindexed.
  auto* e = reg.get("iroh://h");
  EXPECT_EQ(e->name, "First");
  EXPECT_EQ(e->node_id, 1u);
  EXPECT_EQ(e->auth_code, "one");
  EXPECT_EQ(e->relay_url, "r1");
  EXPECT_EQ(e->rtt_ms, 40u);
  EXPECT_EQ(e->addresses, (Strings{"iroh://h", "iroh://h?relay=r1", "iroh://h?relay=r2&addrs=10.0.0.1%3A1"}));
  EXPECT_EQ(e->alternates, Strings{"10.0.0.9:1"});
  EXPECT_EQ(reg.get_by_name("Second"), nullptr);
  EXPECT_FALSE(reg.is_known_node(2));

  // An entry without node id, auth code or relay takes them from the merge.
  reg.add_peer(peer("Bare", "10.0.0.1:5"));
  auto more = peer("X", "10.0.0.1:5", 7);
  more.auth_code = "c";
  more.relay_url = "rr";
  reg.add_peer(std::move(more));
  e = reg.get("10.0.0.1:5");
  EXPECT_EQ(e->node_id, 7u);
  EXPECT_EQ(e->auth_code, "c");
  EXPECT_EQ(e->relay_url, "rr");
  EXPECT_EQ(reg.get_by_node_id(7), e);
}

TEST(PeerRegistry, SetNodeIdMovesEntryAndDiscardsTheOccupant) {
  PeerRegistry reg;
  reg.add_peer(peer("Old", "iroh://aaaa", 5));
  reg.add_peer(peer("Occupant", "iroh://bbbb", 6));
  EXPECT_EQ(reg.set_node_id("IROH://BBBB?relay=x", 5), "iroh://aaaa");
  EXPECT_FALSE(reg.contains("iroh://aaaa"));
  auto* moved = reg.get_by_node_id(5);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->address, "iroh://bbbb");
  EXPECT_EQ(moved->name, "Old");
  // Its address list is not rewritten.
  EXPECT_EQ(moved->addresses, Strings{"iroh://aaaa"});
  EXPECT_EQ(reg.get_by_name("Old"), moved);
  EXPECT_EQ(reg.get_by_name("Occupant"), nullptr);
  EXPECT_FALSE(reg.is_known_node(6));
  EXPECT_EQ(reg.len(), 1u);
}

TEST(PeerRegistry, SetNodeIdInPlaceAndOnUnknownAddresses) {
  PeerRegistry reg;
  EXPECT_EQ(reg.set_node_id("iroh://nowhere", 9), std::nullopt);
  EXPECT_EQ(reg.len(), 0u);
  EXPECT_FALSE(reg.is_known_node(9));

  reg.add_peer(peer("A", "iroh://aaaa", 1));
  // Setting a node id on the entry already filed at that address changes it in place, returns
  // nullopt and unindexes the old node id.
  EXPECT_EQ(reg.set_node_id("iroh://aaaa", 2), std::nullopt);
  EXPECT_EQ(reg.get("iroh://aaaa")->node_id, 2u);
  EXPECT_FALSE(reg.is_known_node(1));
  EXPECT_EQ(reg.addr_for_node_id(2), "iroh://aaaa");
}

TEST(PeerRegistry, RemoveDropsIndexesEvenForAReusedName) {
  PeerRegistry reg;
  reg.add_peer(peer("Shared", "iroh://aaaa", 1));
  reg.add_peer(peer("Shared", "iroh://bbbb", 2));
  // The name index points at the entry added last.
  EXPECT_EQ(reg.get_by_name("Shared")->address, "iroh://bbbb");
  auto removed = reg.remove("iroh://AAAA");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->name, "Shared");
  // Removing the first entry also clears the name index, although the remaining entry still
  // carries that name.
  EXPECT_EQ(reg.get_by_name("Shared"), nullptr);
  EXPECT_TRUE(reg.contains("iroh://bbbb"));
  EXPECT_FALSE(reg.is_known_node(1));
  EXPECT_TRUE(reg.is_known_node(2));
  EXPECT_EQ(reg.remove("iroh://aaaa"), std::nullopt);
}

TEST(PeerRegistry, Update) {
  PeerRegistry reg;
  auto p = peer("A", "iroh://aaaa");
  p.auth_code = "code";
  reg.add_peer(std::move(p));
  // The addresses are replaced with the key put first, the name is reindexed, and an empty auth
  // string clears the auth code; a nullopt argument leaves its field as it is.
  reg.update("iroh://aaaa?relay=x", "B", Strings{"10.0.0.1:5"}, std::string());
  auto* e = reg.get("iroh://aaaa");
  EXPECT_EQ(e->name, "B");
  EXPECT_EQ(reg.get_by_name("A"), nullptr);
  EXPECT_EQ(reg.get_by_name("B"), e);
  EXPECT_EQ(e->addresses, (Strings{"iroh://aaaa", "10.0.0.1:5"}));
  EXPECT_EQ(e->auth_code, std::nullopt);
  reg.update("iroh://aaaa", std::nullopt, std::nullopt, std::string("new"));
  EXPECT_EQ(e->auth_code, "new");
  EXPECT_EQ(e->name, "B");
  reg.update("iroh://aaaa", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(e->auth_code, "new");

  // An update for an unknown address creates nothing.
  reg.update("iroh://missing", "Z", Strings{"x"}, std::string("c"));
  EXPECT_EQ(reg.len(), 1u);
  EXPECT_EQ(reg.get_by_name("Z"), nullptr);
}

TEST(PeerRegistry, NameForAddrFallsBackToHexMatch) {
  PeerRegistry reg;
  reg.add_peer(peer("Laptop", "iroh://0123456789abcdef?relay=r"));
  // An upper-case iroh address finds the entry through its canonical key, and bare lower-case hex
  // finds it through the hex fallback; upper-case bare hex and an unknown socket address find
  // nothing.
  EXPECT_EQ(reg.name_for_addr("iroh://0123456789ABCDEF"), "Laptop");
  EXPECT_EQ(reg.name_for_addr("0123456789abcdef"), "Laptop");
  EXPECT_EQ(reg.name_for_addr("0123456789ABCDEF"), std::nullopt);
  EXPECT_EQ(reg.name_for_addr("10.0.0.1:5"), std::nullopt);
}

TEST(PeerRegistry, ClearEmptiesEverything) {
  PeerRegistry reg;
  reg.add_peer(peer("A", "iroh://aaaa", 1));
  reg.clear();
  EXPECT_EQ(reg.len(), 0u);
  EXPECT_EQ(reg.get_by_name("A"), nullptr);
  EXPECT_FALSE(reg.is_known_node(1));
}

TEST(PeerRegistry, AddedAtStampsIncreaseWithinOneMillisecond) {
  test::ScopedManualClock clock;
  auto wall = runtime_defaults::now_unix_ms();
  auto a = next_added_at();
  auto b = next_added_at();
  EXPECT_GE(a, wall);
  // Within one millisecond of the manual clock each stamp is one more than the last, and each is
  // at least the wall time.
  EXPECT_EQ(b, a + 1);
  clock->advance(std::chrono::hours(1));
  EXPECT_GE(next_added_at(), wall + 3'600'000);
  ConfiguredPeer p("n", "x");
  // The constructor draws its stamp from the same sequence, so it follows b.
  EXPECT_GT(p.added_at, b);
}

}  // namespace
}  // namespace quillmet::p2p::v2::peer_registry
