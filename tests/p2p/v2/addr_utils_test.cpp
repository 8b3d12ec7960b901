/*
 * Tests the addr_utils helpers against a FakeHost installed through install_host_for_test. The
 * helpers cover address splitting, self-address detection, the cached own-IP list, persistability,
 * private reachability, generated names and routable interface listing. FakeHost answers interface
 * enumeration, path checks and environment checks from plain fields, and it counts enumerations so
 * a test can watch the cache. The installed host is a copy, so a test that edits `fake` must call
 * install() again before querying. The last test installs nullptr and only checks the text form of
 * whatever is enumerated.
 */
#include "p2p/v2/addr_utils.hpp"

#include <set>

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "support/clock.hpp"

namespace quillmet::p2p::v2::addr_utils {
namespace {

using Strings = std::vector<std::string>;

// Implements HostView purely from its public fields, so each test sets exactly the interfaces,
// files and environment names it needs.
class FakeHost final : public HostView {
 public:
  // An empty vector models a successful enumeration that finds no interfaces, while nullopt models
  // a failed enumeration.
  std::optional<std::vector<InterfaceAddress>> ifaces = std::vector<InterfaceAddress>{};
  std::set<std::string> paths;
  std::set<std::string> env;
  // This is mutable so that the const override can count calls. The cache test reads it through
  // the installed copy.
  mutable int enumerations = 0;

  std::optional<std::vector<InterfaceAddress>> interface_addresses() const override {
    ++enumerations;
    return ifaces;
  }
  bool path_exists(const std::string& p) const override { return paths.contains(p); }
  bool env_is_set(const std::string& n) const override { return env.contains(n); }
};

InterfaceAddress iface(const char* name, const char* ip) { return {name, *net::parse_ip(ip)}; }

class AddrUtils : public ::testing::Test {
 protected:
  void SetUp() override { install(); }
  void TearDown() override { install_host_for_test(nullptr); }
  // Installs a copy of `fake` (and drops the own-IP cache).
  void install() { install_host_for_test(std::make_shared<FakeHost>(fake)); }

  // The manual clock stays in place for the whole test, and the cache test advances it to cross
  // the refresh interval.
  test::ScopedManualClock clock;
  FakeHost fake;
};

TEST_F(AddrUtils, HostAndPortTable) {
  struct Case {
    const char* addr;
    const char* host;
    std::optional<std::uint16_t> port;
  };
  // Bracketed IPv6 hosts lose their brackets, and unbracketed text is split at its last colon, so
  // "::1" yields host ":" and port 1. A port must be decimal digits after at most one plus sign,
  // with leading zeros allowed, within 0..65535. Any text between "]" and the colon drops the
  // port. Endpoint URLs and the empty string give an empty host.
  const Case cases[] = {
      {"[fe80::1]:5000", "fe80::1", 5000}, {"10.0.0.1:5000", "10.0.0.1", 5000},
      {"host", "host", std::nullopt},     {"iroh://abcdef0123456789", "", std::nullopt},
      {"[::1]:99", "::1", 99},            {"[::1]", "::1", std::nullopt},
      {"host:abc", "host", std::nullopt}, {"10.0.0.1:70000", "10.0.0.1", std::nullopt},
      {"::1", ":", 1},                    {"[::1", "[:", 1},
      {"", "", std::nullopt},             {"h:", "h", std::nullopt},
      {"[::1]x:5", "::1", std::nullopt},  {"h:+80", "h", 80},
      {"h:0080", "h", 80},                {"h:++80", "h", std::nullopt},
      {"h:-1", "h", std::nullopt},        {"h:+", "h", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_ip(c.addr), c.host) << c.addr;
    EXPECT_EQ(extract_port(c.addr), c.port) << c.addr;
  }
}

TEST_F(AddrUtils, SelfAddresses) {
  fake.ifaces = {{iface("eth0", "192.168.1.20")}};
  install();
  // Loopback text counts as self. If the address has a port and own_port is given, the two must be
  // equal. A nullopt own_port, or an address with no port such as "localhost", skips the port
  // comparison.
  EXPECT_TRUE(is_self_address("127.0.0.1:15280", 15280));
  EXPECT_FALSE(is_self_address("127.0.0.1:15280", 15281));
  EXPECT_TRUE(is_self_address("127.0.0.1:15280", std::nullopt));
  EXPECT_TRUE(is_self_address("localhost", 15280));
  EXPECT_TRUE(is_self_address("192.168.1.20:1", std::nullopt));
  EXPECT_TRUE(is_self_address("[::1]:4", 4));
  EXPECT_FALSE(is_self_address("192.168.1.21:1", std::nullopt));
  EXPECT_FALSE(is_self_address("iroh://abc", std::nullopt));

  logging::Capture cap;
  EXPECT_TRUE(is_any_self_address({"10.0.0.1:5", "192.168.1.20:9", "0.0.0.0:1"}, 9));
  EXPECT_TRUE(cap.contains(logging::Level::Debug, "Address 192.168.1.20:9 is self (common self-IP)"));
  EXPECT_FALSE(cap.contains("0.0.0.0:1"));
  // An empty list is never self, even with no port to compare.
  EXPECT_FALSE(is_any_self_address({}, std::nullopt));
}

TEST_F(AddrUtils, OwnIpsAreCachedForSixtySeconds) {
  fake.ifaces = {{iface("lo", "127.0.0.1"), iface("eth0", "fe80::5")}};
  install();
  logging::Capture cap;
  // own_ips returns bare IP texts in enumeration order, IPv6 included, without brackets.
  EXPECT_EQ(own_ips(), (Strings{"127.0.0.1", "fe80::5"}));
  // host() returns the installed copy, so its counter is the one that moves, not the counter of
  // the fixture's `fake`.
  auto view = std::dynamic_pointer_cast<const FakeHost>(host());
  // This baseline is taken after the first fill, so only the later refresh is measured.
  auto calls = view->enumerations;
  clock->advance(std::chrono::seconds(59));
  own_ips();
  EXPECT_EQ(view->enumerations, calls);
  clock->advance(std::chrono::seconds(1));
  own_ips();
  EXPECT_EQ(view->enumerations, calls + 1);
  EXPECT_TRUE(cap.contains(logging::Level::Debug, "Refreshed OWN_IPS cache: 2 addresses"));
}

TEST_F(AddrUtils, EnumerationFailureGivesEmptyLists) {
  fake.ifaces = std::nullopt;
  install();
  EXPECT_EQ(get_all_local_ips(), Strings{});
  EXPECT_EQ(get_routable_interfaces(1), std::vector<control::NetworkInterface>{});
  // Loopback is still recognised as self when enumeration fails, so that check does not depend on
  // the interface list.
  EXPECT_TRUE(is_self_address("127.0.0.1:1", std::nullopt));
}

TEST_F(AddrUtils, PersistableTable) {
  struct Case {
    const char* addr;
    std::optional<std::uint16_t> own_port;
    bool outside_container;
    bool inside_container;
  };
  const Case cases[] = {
      {"relay:x", std::nullopt, false, false},
      {"iroh://abc", 1, true, true},
      {"169.254.3.4:1", std::nullopt, false, false},
      {"[fe80::1]:1", std::nullopt, false, false},
      {"fdhost:1", std::nullopt, false, false},
      {"127.0.0.1:1", std::nullopt, false, false},
      {"localhost", std::nullopt, false, false},
      {"172.17.0.2:15280", 15280, false, true},
      {"172.17.0.2:15280", 1, false, true},  // no port test inside a container
      {"172.32.0.2:15280", std::nullopt, true, true},
      {"192.168.1.5:15280", 15281, false, false},
      {"192.168.1.5:15280", 15280, true, true},
      {"192.168.1.5", 15280, true, true},
      {"laptop.local", std::nullopt, true, true},
      {"[2001:db8::1]:5", std::nullopt, true, true},
      {"a:b:c", std::nullopt, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_persistable_address(c.addr, c.own_port), c.outside_container) << c.addr;

  for (const auto& marker : {"/.dockerenv", "DOCKER_IN_DOCKER", "CONTAINER"}) {
    fake = FakeHost{};
    if (std::string(marker).starts_with("/")) {
      fake.paths.insert(marker);
    } else {
      fake.env.insert(marker);
    }
    install();
    for (const auto& c : cases)
      EXPECT_EQ(is_persistable_address(c.addr, c.own_port), c.inside_container) << c.addr << " with " << marker;
  }
}

TEST_F(AddrUtils, ReachablePrivateAddressesNeedAnOwnAddressInTheBlock) {
  struct Case {
    const char* addr;
    bool reachable;
  };
  fake.ifaces = {{iface("lo", "127.0.0.1"), iface("wlan0", "192.168.1.20"), iface("wg0", "100.72.0.3"),
                  iface("eth1", "::1")}};
  install();
  const Case cases[] = {
      {"192.168.1.7:1", true},  {"192.168.2.7:1", false}, {"10.1.2.3:1", false},
      {"172.20.0.1:1", false},  {"100.100.1.1:1", true},  {"203.0.113.9:53", true},
      {"laptop.local:1", true}, {"[fd00::1]:5", true},    {"100.128.0.1:1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_reachable_private_address(c.addr), c.reachable) << c.addr;

  fake.ifaces = {{iface("wlan0", "192.168.2.20")}};
  install();
  EXPECT_FALSE(is_reachable_private_address("192.168.1.7:1"));
  fake.ifaces = {{iface("eth0", "10.200.0.1"), iface("docker0", "172.17.0.1")}};
  install();
  EXPECT_TRUE(is_reachable_private_address("10.1.2.3:1"));
  EXPECT_TRUE(is_reachable_private_address("172.31.0.9:1"));
}

TEST_F(AddrUtils, AutoGeneratedNames) {
  // The empty name and lower-case "node_" or "node-" prefixes count as generated. Capitals or a
  // leading space make a name count as chosen.
  for (const char* n : {"", "node_1a2b", "node-x"}) EXPECT_TRUE(is_auto_generated_name(n)) << n;
  for (const char* n : {"Node_1", "laptop", " node_1"}) EXPECT_FALSE(is_auto_generated_name(n)) << n;
}

TEST_F(AddrUtils, RoutableInterfacesAndKinds) {
  // Dropped here: loopback, Docker0, veth and br- interfaces (the capital in Docker0 still
  // matches), link-local, unspecified, fd00 and fe80 addresses. Everything else is listed, so a
  // single name such as eth0 can appear once while its other addresses are dropped.
  fake.ifaces = {{
      iface("lo", "127.0.0.1"),       iface("Docker0", "172.17.0.1"),  iface("veth12", "10.9.0.1"),
      iface("br-1a2b", "10.8.0.1"),   iface("eth0", "192.168.1.20"),   iface("en1", "10.0.0.5"),
      iface("en10", "10.0.0.6"),      iface("en0", "10.0.0.7"),        iface("wg0", "100.72.0.3"),
      iface("WLP2S0", "10.0.0.8"),    iface("utun3", "10.0.0.9"),      iface("ath0", "10.0.0.10"),
      iface("enp3s0", "2001:db8::1"), iface("eth0", "fe80::1"),        iface("eth0", "fd00::2"),
      iface("eth0", "::"),            iface("lo", "::1"),              iface("eth2", "169.254.1.1"),
      iface("eth3", "0.0.0.0"),       iface("zt0", "10.0.0.11"),       iface("eno1", "10.0.0.12"),
  }};
  install();
  using NI = control::NetworkInterface;
  // The kind follows the name and survives differences in case: eth, en1, enp and eno are
  // ethernet; en0, wl and ath are wifi; wg and utun are vpn; en10 and zt are other. IPv6 addresses
  // are bracketed before the port is appended. The expected order is enumeration order.
  std::vector<NI> expected = {
      {"eth0", "192.168.1.20:15280", "ethernet"}, {"en1", "10.0.0.5:15280", "ethernet"},
      {"en10", "10.0.0.6:15280", "other"},        {"en0", "10.0.0.7:15280", "wifi"},
      {"wg0", "100.72.0.3:15280", "vpn"},         {"WLP2S0", "10.0.0.8:15280", "wifi"},
      {"utun3", "10.0.0.9:15280", "vpn"},         {"ath0", "10.0.0.10:15280", "wifi"},
      {"enp3s0", "[2001:db8::1]:15280", "ethernet"}, {"zt0", "10.0.0.11:15280", "other"},
      {"eno1", "10.0.0.12:15280", "ethernet"},
  };
  EXPECT_EQ(get_routable_interfaces(15280), expected);
  // get_routable_addresses lists the same address texts in the same order as the interface rows.
  auto addrs = get_routable_addresses(15280);
  ASSERT_EQ(addrs.size(), expected.size());
  EXPECT_EQ(addrs.front(), "192.168.1.20:15280");
  EXPECT_EQ(addrs[8], "[2001:db8::1]:15280");

  fake.ifaces = {{iface("lo", "127.0.0.1"), iface("docker0", "172.17.0.1")}};
  install();
  // A host with only loopback and a bridge yields no routable rows.
  EXPECT_TRUE(get_routable_interfaces(1).empty());
}

TEST(AddrUtilsSystem, RealEnumerationGivesIpTexts) {
  // Run outside the fixture so the helpers use whatever host nullptr selects. The results vary by
  // machine, so only their text forms are checked.
  install_host_for_test(nullptr);
  for (const auto& ip : get_all_local_ips()) EXPECT_TRUE(net::parse_ip(ip)) << ip;
  for (const auto& row : get_routable_interfaces(9)) EXPECT_TRUE(net::parse_socket_addr(row.address)) << row.address;
}

}  // namespace
}  // namespace quillmet::p2p::v2::addr_utils
