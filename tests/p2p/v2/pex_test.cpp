/*
 * Table-driven checks of the peer-exchange helpers: turning a gossiped source entry into a
 * dialable iroh URL, pulling the endpoint part out of an address key, stamping a peer card with
 * the wall clock, and hashing a group name to a 64-bit fingerprint.
 */
#include "p2p/v2/pex.hpp"

#include <gtest/gtest.h>

#include "p2p/v2/group_fp.hpp"
#include "support/clock.hpp"

namespace quillmet::p2p::v2 {
namespace {

const std::string kHex = "ABCDEF0123456789";

// Builds a PexSource with a fixed name and a zero last field, so each case varies only the hex,
// relay and direct addresses.
PexSource entry(std::string hex, std::optional<std::string> relay = {}, std::vector<std::string> direct = {}) {
  return PexSource{std::move(hex), "n", std::move(relay), std::move(direct), 0};
}

TEST(Pex, EntryToDialAddress) {
  struct Case {
    PexSource e;
    std::string own;
    std::optional<std::string> url;
  };
  // Surrounding whitespace is trimmed, an empty relay is dropped like no relay, our own hex
  // matches regardless of letter case and gives nothing, and relay and addrs are percent-encoded,
  // with the direct list joined by an encoded comma.
  const Case cases[] = {
      {entry(kHex), "", "iroh://ABCDEF0123456789"},
      {entry(" " + kHex + "\t"), "", "iroh://ABCDEF0123456789"},
      {entry(kHex, ""), "", "iroh://ABCDEF0123456789"},
      {entry(kHex), "abcdef0123456789", std::nullopt},  // ourselves, other letter case
      {entry("ABCDEF012345678"), "", std::nullopt},     // 15 characters
      {entry("gbcdef0123456789"), "", std::nullopt},
      {entry(kHex, "https://r.example/", {"10.0.0.1:7", "[::1]:8"}), "",
       "iroh://ABCDEF0123456789?relay=https%3A%2F%2Fr.example%2F&addrs=10.0.0.1%3A7%2C%5B%3A%3A1%5D%3A8"},
      {entry(kHex, std::nullopt, {"10.0.0.1:7"}), "", "iroh://ABCDEF0123456789?addrs=10.0.0.1%3A7"},
  };
  for (const auto& c : cases) EXPECT_EQ(pex::entry_to_iroh_url(c.e, c.own), c.url) << c.e.endpoint_hex;
}

TEST(Pex, RemoteHexOfAKey) {
  EXPECT_EQ(pex::remote_iroh_hex("  iroh://iroh://abc?relay=x "), "abc");
  EXPECT_EQ(pex::remote_iroh_hex(" 10.0.0.1:7 "), "10.0.0.1:7");
  EXPECT_EQ(pex::remote_iroh_hex("iroh://"), "");
}

TEST(Pex, CardIsStampedWithTheWallClock) {
  test::ScopedManualClock clock;
  EXPECT_EQ(GossipPeerInfo::make(5, "n", {"a"}), (GossipPeerInfo{"n", {"a"}, 5, 1'767'225'600'000}));
}

TEST(GroupFingerprint, EmptyIsZeroAndOthersAreStable) {
  EXPECT_EQ(group_fp::group_fingerprint(std::nullopt), 0u);
  EXPECT_EQ(group_fp::group_fingerprint(""), 0u);
  // First 8 bytes of SHA-256("abc"), big-endian.
  EXPECT_EQ(group_fp::group_fingerprint("abc"), 0xba7816bf8f01cfeaULL);
  EXPECT_NE(group_fp::group_fingerprint("abc"), group_fp::group_fingerprint("abd"));
}

}  // namespace
}  // namespace quillmet::p2p::v2
