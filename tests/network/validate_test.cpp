/*
 * Checks is_valid_peer_address on a table of addresses, each of which needs a host and a port
 * unless it carries one of two scheme prefixes.
 */
#include "network/validate.hpp"

#include <gtest/gtest.h>

namespace quillmet::network::validate {
namespace {

TEST(IsValidPeerAddress, Table) {
  struct Case {
    const char* addr;
    bool valid;
  };
  const Case cases[] = {
      {"192.168.1.5:4433", true},
      {"192.168.1.0:4433", false},
      {"127.0.0.1:4433", false},
      {"127.8.9.10:4433", false},
      {"0.0.0.0:1", false},
      {"[::1]:4433", false},
      {"[::]:4433", false},
      {"[2001:db8::1]:4433", true},
      {"[[fe80::2]]:4433", true},
      {"desk.example:4433", true},
      {"desk.example", false},
      {"desk.example:0", false},
      {"desk.example:65536", false},
      {"desk.example:65535", true},
      {"desk.example:+4433", true},
      {"desk.example:++4433", false},
      {"desk.example:+", false},
      {"desk.example:-1", false},
      {"desk.example: 4433", false},
      {"desk.example:004433", true},
      {"desk.example:99999999999999999999", false},
      {":4433", false},
      {"[]:4433", false},
      {"iroh://anything at all", true},
      {"iroh://", true},
      {"quillmet://x", true},
      {"IROH://abc", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_peer_address(c.addr), c.valid) << c.addr;
  }
}

}  // namespace
}  // namespace quillmet::network::validate
