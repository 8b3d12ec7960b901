/*
 * Checks how relay URLs are normalised: canonical_key, which gives relays a stable key, parse
 * errors that pass the URL parser's message through, and the display names of relay types.
 */
#include "p2p/v2/relay/config.hpp"

#include <gtest/gtest.h>

namespace quillmet::p2p::v2::relay {
namespace {

TEST(RelayConfig, CanonicalKeyTable) {
  struct Case {
    const char* input;
    const char* key;
  };
  // The rows show that ws and wss become http and https, and scheme and host are lower-cased.
  // Default ports and leading zeros are dropped, a slash is added to an empty path, and path case
  // is kept. Text that does not parse comes back only trimmed.
  const Case cases[] = {
      {"wss://relay.example.com", "https://relay.example.com/"},
      {"https://relay.example.com/", "https://relay.example.com/"},
      {"  HTTPS://Relay.Example.COM  ", "https://relay.example.com/"},
      {"https://relay.example.com:443/", "https://relay.example.com/"},
      {"https://relay.example.com:8443", "https://relay.example.com:8443/"},
      {"https://relay.example.com:000443", "https://relay.example.com/"},
      {"https://relay.example.com:", "https://relay.example.com/"},
      {"ws://relay.example.com:80/x", "http://relay.example.com/x"},
      {"http://relay.example.com:443", "http://relay.example.com:443/"},
      {"https://relay.example.com/Path", "https://relay.example.com/Path"},
      {"https://[::1]:7/", "https://[::1]:7/"},
      {"not a url", "not a url"},
      {"  relay.example.com ", "relay.example.com"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RelayConfig::canonical_key(c.input), c.key) << c.input;
}

TEST(RelayConfig, ParseErrorsCarryTheParserMessage) {
  EXPECT_EQ(RelayConfig::parse("not a url").error(), "relative URL without a base");
  EXPECT_EQ(RelayConfig::parse("relay.example.com").error(), "relative URL without a base");
  EXPECT_EQ(RelayConfig::parse("https://").error(), "empty host");
  EXPECT_EQ(RelayConfig::parse("https://r.example:99999/").error(), "invalid port number");
  // Junk after the port is no path: "host:12a" and "host:a:b" are bad ports.
  EXPECT_EQ(RelayConfig::parse("https://r.example:12a/").error(), "invalid port number");
  EXPECT_EQ(RelayConfig::parse("wss://.:::Axa44!").error(), "invalid port number");
  // a:b fails to parse as a port, so its key is the input unchanged.
  EXPECT_EQ(RelayConfig::canonical_key("https://a:b"), "https://a:b");
  // The scheme swap is case-sensitive and happens before the parser trims.
  EXPECT_EQ(RelayConfig::parse(" https://r.example/")->url(), "https://r.example/");
  // With a leading space wss is not swapped and the parser only adds the slash. Upper-case WSS is
  // not swapped either, and the parser lower-cases it.
  EXPECT_EQ(RelayConfig::parse(" wss://r.example")->url(), "wss://r.example/");
  EXPECT_EQ(RelayConfig::parse("WSS://r.example")->url(), "wss://r.example/");
}

TEST(RelayConfig, RelayTypeDisplay) {
  EXPECT_EQ(display(RelayType::Direct), "direct");
  EXPECT_EQ(display(RelayType::PeerRelay), "peer-relay");
  EXPECT_EQ(display(RelayType::CentralRelay), "central-relay");
  EXPECT_EQ(display(RelayType::PublicRelay), "n0-relay");
  EXPECT_EQ(display(RelayType::HubWsRelay), "hub-ws-relay");
}

}  // namespace
}  // namespace quillmet::p2p::v2::relay
