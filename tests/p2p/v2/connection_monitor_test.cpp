#include "p2p/v2/connection_monitor.hpp"

#include <gtest/gtest.h>

namespace quillmet::p2p::v2::connection_monitor {
namespace {

struct KeyCase {
  const char* input;
  const char* endpoint_key;
  const char* peer_key;
};

TEST(CanonicalKeys, Table) {
  const KeyCase cases[] = {
      {"  IROH://0123456789ABCDEF?relay=x  ", "iroh://0123456789abcdef", "iroh://0123456789abcdef"},
      {"iroh://0123456789ABCDEF?relay=x", "iroh://0123456789abcdef", "iroh://0123456789abcdef"},
      {"0123456789ABCDEF", "0123456789abcdef", "iroh://0123456789abcdef"},
      {"0123456789abcdef", "0123456789abcdef", "iroh://0123456789abcdef"},
      // 15 characters: no endpoint hex, so no prefix.
      {"0123456789abcde", "0123456789abcde", "0123456789abcde"},
      {"192.168.1.5:15280?x=1", "192.168.1.5:15280", "192.168.1.5:15280"},
      {"Host:80", "host:80", "host:80"},
      {"[FE80::1]:5", "[fe80::1]:5", "[fe80::1]:5"},
      {"\t\n iroh://abc \r", "iroh://abc", "iroh://abc"},
      // Unicode white space (no-break space, ideographic space) is trimmed too.
      {"\xC2\xA0iroh://abc\xE3\x80\x80", "iroh://abc", "iroh://abc"},
      // Non-ASCII letters are not lower-cased.
      {"\xC3\x84" "Bc", "\xC3\x84" "bc", "\xC3\x84" "bc"},
      {"", "", ""},
      {"?", "", ""},
      {"   ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_endpoint_key(c.input), c.endpoint_key) << c.input;
    EXPECT_EQ(canonical_peer_key(c.input), c.peer_key) << c.input;
  }
}

TEST(CanonicalKeys, BareHexAndFullFormShareThePeerKey) {
  EXPECT_EQ(canonical_peer_key("0123456789abcdef"), canonical_peer_key("iroh://0123456789ABCDEF?relay=x"));
  EXPECT_NE(canonical_endpoint_key("0123456789abcdef"), canonical_endpoint_key("iroh://0123456789abcdef"));
}

}  // namespace
}  // namespace quillmet::p2p::v2::connection_monitor
