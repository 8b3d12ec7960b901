/*
 * Checks endpoint identity and address text. Two keys built from the same 32-byte seed share a
 * public key, and its hex form (64 lowercase hex characters) parses back to an equal id. Malformed
 * ids are sorted into length, hex and key errors. A signature verifies only with its own key and
 * message. Socket address text parses and prints for IPv4 and bracketed IPv6.
 */
#include "quic/identity.hpp"

#include <gtest/gtest.h>

namespace quillmet::quic {
namespace {

TEST(Identity, SeedGivesStableIdThatRoundTripsThroughHex) {
  std::array<std::uint8_t, 32> seed{};
  // Both keys below come from this same all-7 seed, so their public keys must match.
  seed.fill(7);
  auto a = SecretKey::from_bytes(seed);
  auto b = SecretKey::from_bytes(seed);
  EXPECT_EQ(a.public_key(), b.public_key());
  auto hex = a.public_key().to_hex();
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto parsed = EndpointId::parse(hex);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, a.public_key());
  // A random key is expected to differ from the seeded one.
  EXPECT_NE(SecretKey::generate().public_key(), a.public_key());
}

TEST(Identity, RejectsMalformedIds) {
  auto good = SecretKey::generate().public_key().to_hex();
  struct Case {
    std::string text;
    KeyErrorKind kind;
  };
  std::string not_point(64, 'f');  // y >= p
  // y = 2 has no x on the curve.
  std::string no_root = "02" + std::string(62, '0');
  // Length is checked before content: the empty, 63- and 65-character inputs all give
  // InvalidLength. The "zz" case keeps 64 characters so that it reaches the hex check.
  const Case cases[] = {
      {"", KeyErrorKind::InvalidLength},
      {good.substr(0, 63), KeyErrorKind::InvalidLength},
      {good + "0", KeyErrorKind::InvalidLength},
      {"zz" + good.substr(2), KeyErrorKind::InvalidHex},
      {not_point, KeyErrorKind::InvalidKey},
      {no_root, KeyErrorKind::InvalidKey},
  };
  for (auto& c : cases) {
    auto r = EndpointId::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
  }
}

TEST(Identity, SignatureVerifiesOnlyForItsKeyAndMessage) {
  auto k = SecretKey::generate();
  auto msg = to_bytes("hello");
  auto sig = k.sign(msg);
  EXPECT_TRUE(k.public_key().verify(msg, sig));
  // Changing a single letter of the message is enough to make verification fail.
  EXPECT_FALSE(k.public_key().verify(to_bytes("hellO"), sig));
  EXPECT_FALSE(SecretKey::generate().public_key().verify(msg, sig));
  // A 31-byte slice is one byte short of the 32-byte seed size used above, so from_slice returns
  // no key.
  EXPECT_FALSE(SecretKey::from_slice(Bytes(31)).has_value());
}

TEST(SocketAddrText, ParsesAndPrintsBothFamilies) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  // A zone suffix such as %1 is accepted but left out of the printed form. Ports above 65535, a
  // missing or empty port, unbracketed IPv6 and host names are all rejected.
  const Case cases[] = {
      {"127.0.0.1:19232", true, "127.0.0.1:19232"},
      {"[::1]:5", true, "[::1]:5"},
      {"[fe80::1%1]:5", true, "[fe80::1]:5"},
      {"1.2.3.4", false, ""},
      {"1.2.3.4:65536", false, ""},
      {"1.2.3.4:", false, ""},
      {"::1:5", false, ""},
      {"[::1]5", false, ""},
      {"host:5", false, ""},
  };
  for (auto& c : cases) {
    auto r = SocketAddr::parse(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) EXPECT_EQ(r->to_string(), c.out);
  }
}

}  // namespace
}  // namespace quillmet::quic
