#include "p2p/control/cache.hpp"

#include <gtest/gtest.h>

namespace quillmet::p2p::control {
namespace {

TEST(NetworkInterface, ExtractAddresses) {
  EXPECT_TRUE(NetworkInterface::extract_addresses({}).empty());
  std::vector<NetworkInterface> list = {{"eth0", "10.0.0.1:1", "ethernet"}, {"wg0", "[2001:db8::1]:1", "vpn"}};
  EXPECT_EQ(NetworkInterface::extract_addresses(list), (std::vector<std::string>{"10.0.0.1:1", "[2001:db8::1]:1"}));
}

}  // namespace
}  // namespace quillmet::p2p::control
