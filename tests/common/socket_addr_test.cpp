/*
 * Tests parsing and printing of socket and IP addresses. An IPv4 address takes the form
 * "a.b.c.d:port". An IPv6 address must be in brackets and may carry a numeric zone; a named zone
 * or an IPv4 address in brackets is refused. Ports run 0–65535, may have leading zeros and may not
 * have a sign. IPv4 octets with leading zeros are refused. to_string writes IPv6 in lowercase with
 * the longest zero run compressed. Printed text parses back to the same address. Addresses order
 * IPv4 first, then by address, then by port.
 */
#include "common/socket_addr.hpp"

#include <gtest/gtest.h>

namespace quillmet::net {
namespace {

TEST(SocketAddr, ParseAndWriteTable) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
  };
  const Case cases[] = {
      {"10.0.0.1:7", "10.0.0.1:7"},
      {"[::1]:6", "[::1]:6"},
      {"[0:0:0:0:0:0:0:1]:6", "[::1]:6"},
      {"[FE80::1%3]:80", "[fe80::1%3]:80"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"10.0.0.1:65536", nullptr},
      {"10.0.0.1:", nullptr},
      {"10.0.0.1:+5", nullptr},
      {"10.0.0.1:000080", "10.0.0.1:80"},
      {"10.0.0.1:99999999999999999999", nullptr},
      {"10.0.0.1", nullptr},
      {"01.0.0.1:5", nullptr},
      {"10.0.0:5", nullptr},
      {"host:5", nullptr},
      {"::1:5", nullptr},
      {"[::1]", nullptr},
      {"[::1]5", nullptr},
      {"[::1%eth0]:5", nullptr},
      {"[1.2.3.4]:5", nullptr},
      {"[::1:5", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto sa = parse_socket_addr(c.text);
    if (!c.written) {
      EXPECT_FALSE(sa) << c.text;
    } else {
      ASSERT_TRUE(sa) << c.text;
      EXPECT_EQ(sa->to_string(), c.written);
    }
  }
}

TEST(IpAddr, Ipv6TextForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"fe80:0000:0000:0000:0204:61ff:fe9d:f156", "fe80::204:61ff:fe9d:f156"},
      {"0:0:1:0:0:0:0:0", "0:0:1::"},
  };
  for (const auto& [in, out] : cases) {
    auto ip = parse_ip(in);
    ASSERT_TRUE(ip) << in;
    EXPECT_EQ(ip->to_string(), out) << in;
    EXPECT_EQ(parse_ip(ip->to_string()), ip) << in;
  }
  // A leading zero in an IPv4 octet is refused here too.
  EXPECT_EQ(parse_ip("010.1.1.1"), std::nullopt);
}

TEST(SocketAddr, OrderPutsIpv4FirstThenAddressThenPort) {
  auto a = *parse_socket_addr("10.0.0.2:1");
  auto b = *parse_socket_addr("10.0.0.1:9");
  auto c = *parse_socket_addr("10.0.0.1:7");
  auto d = *parse_socket_addr("[::1]:1");
  EXPECT_LT(c, b);
  EXPECT_LT(b, a);
  // IPv4 sorts before IPv6 even when its address and port compare higher.
  EXPECT_LT(a, d);
}

TEST(SocketAddr, ParseIpRefusesOverlongText) {
  EXPECT_FALSE(parse_ip(std::string(200, '1')));
  EXPECT_TRUE(parse_ip("::ffff:1.2.3.4"));
}

}  // namespace
}  // namespace quillmet::net
