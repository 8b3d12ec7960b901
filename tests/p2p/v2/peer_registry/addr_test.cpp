/*
 * Tests how PeerRegistry turns stored peers into addresses to dial, derives connect timeouts from
 * the measured round trip, answers address and node-id lookups, and edits or prunes the address
 * lists it keeps. Lookups accept other written forms of an address, such as an upper-case scheme,
 * surrounding spaces or an extra query, and reach the entry filed under its canonical key.
 */
#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "p2p/v2/peer_registry/mod.hpp"

namespace quillmet::p2p::v2::peer_registry {
namespace {

using Strings = std::vector<std::string>;
using std::chrono::milliseconds;

ConfiguredPeer peer(const char* name, const char* addr, std::optional<std::uint64_t> node = std::nullopt) {
  ConfiguredPeer p(name, addr);
  p.node_id = node;
  return p;
}

TEST(RegistryAddr, DialAddressPutsTheHomeRelayFirst) {
  const char* relay = "https://relay.example:8443/";
  const char* enc = "https%3A%2F%2Frelay.example%3A8443%2F";
  struct Case {
    const char* best;
    std::optional<std::string> relay_url;
    std::string expected;
  };
  // With a known home relay and a best address that lacks one, the percent-encoded relay is
  // inserted ahead of any addrs; an address that already names a relay keeps its own, and without
  // a relay URL the address is used as is.
  const Case cases[] = {
      {"iroh://h?addrs=10.0.0.1%3A7", relay, std::string("iroh://h?relay=") + enc + "&addrs=10.0.0.1%3A7"},
      {"iroh://h", relay, std::string("iroh://h?relay=") + enc},
      {"iroh://h?relay=mine", relay, "iroh://h?relay=mine"},
      {"iroh://h?addrs=10.0.0.1%3A7", std::nullopt, "iroh://h?addrs=10.0.0.1%3A7"},
  };
  for (const auto& c : cases) {
    ConfiguredPeer p("n", c.best);
    p.address = c.best;
    p.addresses = {c.best};
    p.relay_url = c.relay_url;
    EXPECT_EQ(PeerRegistry::build_connect_addr_for_peer(p), c.expected) << c.best;
    EXPECT_EQ(PeerRegistry::best_iroh_connect_addr(p), c.expected) << c.best;
  }
}

TEST(RegistryAddr, DialAddressChoosesAmongAddressesAndAlternates) {
  PeerRegistry reg;
  auto p = peer("A", "iroh://h");
  p.alternates = {"iroh://h?addrs=10.0.0.1%3A1%2C10.0.0.2%3A2"};
  reg.add_peer(std::move(p));
  // The key is found case-insensitively, and the alternate with two direct addresses is chosen
  // over the bare primary.
  EXPECT_EQ(reg.build_connect_addr("iroh://H"), "iroh://h?addrs=10.0.0.1%3A1%2C10.0.0.2%3A2");

  reg.add_peer(peer("Sock", "192.168.1.5:15280"));
  // A socket-address peer has no iroh address to dial, so the per-peer builder gives nullopt while
  // the registry lookup falls back to the address itself; an unknown address is echoed back with
  // its spaces.
  EXPECT_EQ(PeerRegistry::build_connect_addr_for_peer(*reg.get("192.168.1.5:15280")), std::nullopt);
  EXPECT_EQ(reg.build_connect_addr("192.168.1.5:15280"), "192.168.1.5:15280");
  EXPECT_EQ(reg.build_connect_addr(" unknown?x "), " unknown?x ");
}

TEST(RegistryAddr, ConnectTimeoutFromRtt) {
  PeerRegistry reg;
  reg.add_peer(peer("A", "10.0.0.1:1"));
  struct Case {
    std::optional<std::uint32_t> rtt;
    milliseconds expected;
  };
  // The timeout is three times the round trip, clamped between 1000 and 5000 ms: 500 gives 1500,
  // 334 gives 1002 and 1666 gives 4998. 100 and 0 rise to 1000, while 2000 and UINT32_MAX fall to
  // 5000 without overflowing. No measurement, or an unknown peer, gives 2000.
  const Case cases[] = {
      {100, milliseconds(1000)},  {500, milliseconds(1500)},    {2000, milliseconds(5000)},
      {0, milliseconds(1000)},    {334, milliseconds(1002)},    {1666, milliseconds(4998)},
      {UINT32_MAX, milliseconds(5000)}, {std::nullopt, milliseconds(2000)},
  };
  for (const auto& c : cases) {
    PeerRegistry r;
    auto p = peer("A", "10.0.0.1:1");
    p.rtt_ms = c.rtt;
    r.add_peer(std::move(p));
    EXPECT_EQ(r.connect_timeout("10.0.0.1:1"), c.expected) << (c.rtt ? std::to_string(*c.rtt) : "none");
  }
  EXPECT_EQ(reg.connect_timeout("10.9.9.9:1"), milliseconds(2000));
}

TEST(RegistryAddr, Lookups) {
  PeerRegistry reg;
  auto p = peer("A", "iroh://aaaa", 3);
  p.alternates = {"10.0.0.1:5", "iroh://bbbb?relay=x"};
  reg.add_peer(std::move(p));
  // The primary address comes first, then the alternates in order; an unknown address comes back
  // alone and unchanged.
  EXPECT_EQ(reg.get_all_addresses("IROH://aaaa"), (Strings{"iroh://aaaa", "10.0.0.1:5", "iroh://bbbb?relay=x"}));
  EXPECT_EQ(reg.get_all_addresses(" Other?q "), Strings{" Other?q "});
  EXPECT_EQ(reg.addresses_for_node_id(3), Strings{"iroh://aaaa"});
  EXPECT_EQ(reg.addresses_for_node_id(4), Strings{});
  EXPECT_TRUE(reg.is_member_addr("iroh://AAAA?relay=z"));
  EXPECT_TRUE(reg.is_member_addr("iroh://bbbb"));
  // Membership covers the alternates and ignores any query on the address being tested.
  EXPECT_TRUE(reg.is_member_addr("10.0.0.1:5?x"));
  EXPECT_FALSE(reg.is_member_addr("10.0.0.1:6"));

  reg.set_device_id("iroh://aaaa", "dev-1");
  EXPECT_EQ(reg.addr_for_device_id("dev-1"), "iroh://aaaa");
  reg.set_device_id("iroh://aaaa", std::nullopt);
  EXPECT_EQ(reg.addr_for_device_id("dev-1"), std::nullopt);
  reg.update_alternates("iroh://aaaa", {"x y"});
  EXPECT_EQ(reg.get("iroh://aaaa")->alternates, Strings{"x y"});
  reg.update_alternates("iroh://none", {"z"});
  EXPECT_EQ(reg.len(), 1u);
}

TEST(RegistryAddr, HasIp) {
  PeerRegistry reg;
  reg.add_peer(peer("A", "10.0.0.1:5"));
  reg.add_peer(peer("B", ":5"));
  reg.add_peer(peer("C", "[fe80::1]:5"));
  EXPECT_TRUE(reg.has_ip("10.0.0.1"));
  EXPECT_TRUE(reg.has_ip("fe80::1"));
  EXPECT_FALSE(reg.has_ip("10.0.0.2"));
  // The host is taken from each stored address, with IPv6 brackets removed; an empty query did not
  // match, even though the ":5" peer has an empty host.
  EXPECT_FALSE(reg.has_ip(""));
}

TEST(RegistryAddr, PromoteAndDemote) {
  PeerRegistry reg;
  reg.add_peer(peer("A", "iroh://aaaa"));
  auto before = reg.get("iroh://aaaa")->added_at;
  EXPECT_TRUE(reg.promote_to_active("iroh://aaaa"));
  EXPECT_GT(reg.get("iroh://aaaa")->added_at, before);
  reg.demote_from_active("iroh://aaaa");
  // Demoting resets the stamp to zero rather than to its earlier value.
  EXPECT_EQ(reg.get("iroh://aaaa")->added_at, 0u);
  EXPECT_FALSE(reg.promote_to_active("iroh://none"));
}

TEST(RegistryAddr, MergeAddressByNodeIdReplacesOlderFullForms) {
  PeerRegistry reg;
  auto p = peer("A", "iroh://h?relay=r1", 8);
  p.addresses = {"iroh://h?relay=r1", "10.0.0.1:5"};
  reg.add_peer(std::move(p));
  EXPECT_EQ(reg.get("iroh://h")->addresses, (Strings{"iroh://h", "iroh://h?relay=r1", "10.0.0.1:5"}));
  EXPECT_TRUE(reg.merge_address_by_node_id(8, "iroh://h?relay=r2"));
  // The older r1 relay form is replaced and the new form appended after the remaining addresses;
  // repeating it, even written differently, changes nothing and returns false, as does an unknown
  // node id.
  EXPECT_EQ(reg.get("iroh://h")->addresses, (Strings{"iroh://h", "10.0.0.1:5", "iroh://h?relay=r2"}));
  EXPECT_FALSE(reg.merge_address_by_node_id(8, "iroh://h?relay=r2"));
  EXPECT_FALSE(reg.merge_address_by_node_id(8, "iroh://h?x=1&relay=r2"));
  EXPECT_FALSE(reg.merge_address_by_node_id(9, "iroh://h?relay=r3"));
  EXPECT_TRUE(reg.merge_address_by_node_id(8, "10.0.0.2:5"));
  EXPECT_EQ(reg.get("iroh://h")->addresses.back(), "10.0.0.2:5");
}

TEST(RegistryAddr, ClearStaleIrohAddrsAcrossNodeSiblings) {
  PeerRegistry reg;
  auto a = peer("A", "iroh://aaaa", 4);
  a.addresses = {"iroh://aaaa?relay=r&addrs=10.0.0.1%3A7", "iroh://aaaa?relay=r", "10.0.0.1:7"};
  a.alternates = {"iroh://aaaa?addrs=10.0.0.2%3A7", "10.0.0.2:7"};
  reg.add_peer(std::move(a));
  auto b = peer("B", "iroh://bbbb");
  b.addresses = {"iroh://bbbb?addrs=10.0.0.3%3A7"};
  reg.add_peer(std::move(b));
  // A sibling holding the same node id (filed directly, as a restore from the stored list can).
  auto sibling = peer("A2", "iroh://cccc", 4);
  sibling.addresses = {"iroh://cccc?addrs=10.0.0.4%3A7"};
  reg.add_peer(std::move(sibling));

  logging::Capture cap;
  // The input is matched after trimming and case folding. Only iroh forms that carry direct
  // addresses are removed: one from A's addresses, one from its alternates and one from the
  // sibling that shares node id 4, which makes the logged count of 3. B shares no node id and
  // keeps both of its addresses.
  reg.clear_stale_iroh_addrs(" iroh://AAAA?relay=r ");
  EXPECT_EQ(reg.get("iroh://aaaa")->addresses, (Strings{"iroh://aaaa", "iroh://aaaa?relay=r", "10.0.0.1:7"}));
  EXPECT_EQ(reg.get("iroh://aaaa")->alternates, Strings{"10.0.0.2:7"});
  EXPECT_EQ(reg.get("iroh://cccc")->addresses, Strings{"iroh://cccc"});
  EXPECT_EQ(reg.get("iroh://bbbb")->addresses.size(), 2u);
  EXPECT_TRUE(cap.contains(logging::Level::Info, "Cleared 3 stale iroh address(es) for  iroh://AAAA?relay=r "));

  cap.clear();
  reg.clear_stale_iroh_addrs("iroh://aaaa");
  // A second pass finds nothing to remove and logs nothing.
  EXPECT_TRUE(cap.lines().empty());
}

TEST(RegistryAddr, CanonicalRelayUrl) {
  // The scheme wss becomes https, the host is lower-cased, the default port 443 is dropped and a
  // trailing slash is added.
  EXPECT_EQ(PeerRegistry::canonical_relay_url("wss://Relay.Example:443"), "https://relay.example/");
  EXPECT_EQ(PeerRegistry::canonical_relay_url("not a url"), std::nullopt);
}

}  // namespace
}  // namespace quillmet::p2p::v2::peer_registry
