#include "p2p/v2/daemon/event_loop.hpp"

#include <gtest/gtest.h>

#include "p2p/v2/iroh_addr.hpp"

namespace quillmet::p2p::v2::daemon::event_loop {
namespace {

net::SocketAddr sa(const char* text) { return *net::parse_socket_addr(text); }

constexpr const char* kHex = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

TEST(PeerAddressText, WriterTable) {
  struct Case {
    hub::IrohNodeAddr dto;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {{"", "https://r/", {sa("10.0.0.1:1")}}, std::nullopt},
      {{kHex, std::nullopt, {}}, std::string("iroh://") + kHex},
      {{kHex, "https://relay.example.com/", {}},
       std::string("iroh://") + kHex + "?relay=https%3A%2F%2Frelay.example.com%2F"},
      // An empty relay is still written.
      {{kHex, "", {}}, std::string("iroh://") + kHex + "?relay="},
      // List order and duplicates are kept.
      {{kHex, std::nullopt, {sa("10.0.0.2:7"), sa("[::1]:6"), sa("10.0.0.2:7")}},
       std::string("iroh://") + kHex + "?addrs=10.0.0.2%3A7%2C%5B%3A%3A1%5D%3A6%2C10.0.0.2%3A7"},
      {{kHex, "https://r/", {sa("10.0.0.1:7")}},
       std::string("iroh://") + kHex + "?relay=https%3A%2F%2Fr%2F&addrs=10.0.0.1%3A7"},
      // The node id is written verbatim.
      {{"A B", std::nullopt, {}}, "iroh://A B"},
  };
  for (const auto& c : cases) EXPECT_EQ(iroh_addr_dto_to_str(c.dto), c.text) << c.dto.node_id;
}

TEST(PeerAddressText, RoundTripThroughText) {
  const hub::IrohNodeAddr dtos[] = {
      {kHex, std::nullopt, {}},
      {kHex, "https://relay.example.com:8443/path?q=1&x=y#f", {}},
      {kHex, "", {sa("192.168.1.5:15280")}},
      {kHex, "wss://r.example/", {sa("10.0.0.2:7"), sa("[fe80::1%3]:9"), sa("[2001:db8::5]:443"), sa("10.0.0.2:7")}},
      {kHex, std::nullopt, {sa("10.0.0.1:0"), sa("255.255.255.255:65535")}},
      {kHex, "https://r\xC3\xA9lais.example/", {}},
  };
  for (const auto& dto : dtos) {
    auto text = iroh_addr_dto_to_str(dto);
    ASSERT_TRUE(text);
    EXPECT_EQ(iroh_addr_str_to_dto(*text), dto) << *text;
    // The registry's readers accept what the writer produced.
    EXPECT_EQ(iroh_addr::extract_relay_url(*text), dto.relay_url) << *text;
    EXPECT_TRUE(iroh_addr::canonicalize(*text)) << *text;
  }
}

TEST(PeerAddressText, ReaderTable) {
  EXPECT_EQ(iroh_addr_str_to_dto("10.0.0.1:5"), std::nullopt);
  EXPECT_EQ(iroh_addr_str_to_dto("IROH://abc"), std::nullopt);
  // Lenient: an empty node id is taken as it stands.
  EXPECT_EQ(iroh_addr_str_to_dto("iroh://"), (hub::IrohNodeAddr{"", std::nullopt, {}}));
  EXPECT_EQ(iroh_addr_str_to_dto("iroh://abc?"), (hub::IrohNodeAddr{"abc", std::nullopt, {}}));
  // The last relay wins; address parameters add up; junk pieces and other parts are skipped.
  EXPECT_EQ(iroh_addr_str_to_dto("iroh://abc?relay=a&x=1&&relay=b%2F&addrs=10.0.0.1%3A1%2Cbad&addrs=10.0.0.1%3A1"),
            (hub::IrohNodeAddr{"abc", "b/", {sa("10.0.0.1:1"), sa("10.0.0.1:1")}}));
  // An undecodable relay spoils the record; undecodable addresses count as none.
  EXPECT_EQ(iroh_addr_str_to_dto("iroh://abc?relay=%FF"), std::nullopt);
  EXPECT_EQ(iroh_addr_str_to_dto("iroh://abc?addrs=%FF%2C10.0.0.1%3A1"), (hub::IrohNodeAddr{"abc", std::nullopt, {}}));
  // "+" stays a plus sign; a stray "%" is copied.
  EXPECT_EQ(iroh_addr_str_to_dto("iroh://abc?relay=a+b%"), (hub::IrohNodeAddr{"abc", "a+b%", {}}));
}

}  // namespace
}  // namespace quillmet::p2p::v2::daemon::event_loop
