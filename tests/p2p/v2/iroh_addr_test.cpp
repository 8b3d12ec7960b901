#include "p2p/v2/iroh_addr.hpp"

#include <gtest/gtest.h>

namespace quillmet::p2p::v2::iroh_addr {
namespace {

using Strings = std::vector<std::string>;

TEST(IrohAddr, CanonicalizeTable) {
  struct Case {
    const char* input;
    std::optional<std::string> expected;
  };
  // In the second row only the last relay is kept, the unparseable address is dropped, the
  // remaining addresses are sorted, and relay is written before addrs; unknown parameters such as
  // foo are dropped.
  const Case cases[] = {
      {"iroh://abc?foo=1", "iroh://abc"},
      {"iroh://abc?addrs=10.0.0.2%3A7%2C10.0.0.1%3A7%2Cbad&relay=R1&relay=R2",
       "iroh://abc?relay=R2&addrs=10.0.0.1%3A7%2C10.0.0.2%3A7"},
      {"iroh://", std::nullopt},
      {"iroh://?relay=x", std::nullopt},
      {"Iroh://abc", "Iroh://abc"},
      {"10.0.0.1:5", "10.0.0.1:5"},
      {" iroh://abc", " iroh://abc"},
      {"iroh://abc", "iroh://abc"},
      {"iroh://abc?", "iroh://abc"},
      // The endpoint part is kept as written.
      {"iroh://ABC?relay=r", "iroh://ABC?relay=r"},
      // An empty relay value still counts; the relay value is neither decoded nor re-encoded.
      {"iroh://abc?relay=", "iroh://abc?relay="},
      {"iroh://abc?relay=https%3a%2F%2Fr", "iroh://abc?relay=https%3a%2F%2Fr"},
      // Addresses: IPv4 before IPv6, by address then port, repeats merged across parameters.
      {"iroh://abc?addrs=%5B%3A%3A1%5D%3A6&addrs=10.0.0.1%3A9%2C10.0.0.1%3A7%2C10.0.0.1%3A9",
       "iroh://abc?addrs=10.0.0.1%3A7%2C10.0.0.1%3A9%2C%5B%3A%3A1%5D%3A6"},
      // Lower-case escapes decode too; the writer uses upper case.
      {"iroh://abc?addrs=10.0.0.1%3a7", "iroh://abc?addrs=10.0.0.1%3A7"},
      // Undecodable or empty address lists vanish.
      {"iroh://abc?addrs=%FF", "iroh://abc"},
      {"iroh://abc?addrs=host%3A5", "iroh://abc"},
      {"iroh://abc?&&relay=r&&", "iroh://abc?relay=r"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalize(c.input), c.expected) << c.input;
}

TEST(IrohAddr, CanonicalizeIsIdempotent) {
  for (const char* s : {"iroh://abc?addrs=10.0.0.2%3A7%2C10.0.0.1%3A7&relay=https%3A%2F%2Fr.example%2F",
                        "iroh://abc?relay=x&addrs=%5Bfe80%3A%3A1%253%5D%3A5", "iroh://abc"}) {
    // Feeding a canonical result back in must return it unchanged, here including an escaped relay
    // URL and a zoned IPv6 address.
    auto once = canonicalize(s);
    ASSERT_TRUE(once) << s;
    EXPECT_EQ(canonicalize(*once), once) << s;
  }
}

TEST(IrohAddr, PercentEncodingUsesTheExactUnreservedSet) {
  // Only ASCII letters, digits and -._~ stay literal; every other byte, including UTF-8 bytes and
  // NUL, becomes an upper-case %XX escape.
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode(":/,[] +%!*'()"), "%3A%2F%2C%5B%5D%20%2B%25%21%2A%27%28%29");
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percent_encode(std::string_view("\0", 1)), "%00");
}

TEST(IrohAddr, PercentDecodingTable) {
  struct Case {
    const char* input;
    std::optional<std::string> expected;
  };
  // A % not followed by two hex digits stays literal, so %%41 keeps the first % and decodes the
  // rest, and + is not a space; a result that is not valid UTF-8, such as a lone %FF or an
  // unfinished %C3, yields nullopt.
  const Case cases[] = {
      {"a%3Ab%3ac", "a:b:c"},  {"100%", "100%"},        {"%4", "%4"},       {"%zz", "%zz"},
      {"a+b", "a+b"},          {"%C3%A9", "\xC3\xA9"}, {"%FF", std::nullopt}, {"%C3", std::nullopt},
      {"", ""},                {"%%41", "%A"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.input), c.expected) << c.input;
  EXPECT_EQ(percent_decode(percent_encode("https://r.example:443/x?y=1")), "https://r.example:443/x?y=1");
}

TEST(IrohAddr, BareHex) {
  EXPECT_EQ(bare_hex("0123456789abcdef"), "0123456789abcdef");
  EXPECT_EQ(bare_hex("iroh://0123456789abcdef?relay=x"), "0123456789abcdef");
  EXPECT_FALSE(bare_hex("iroh://0123456789ABCDEF"));
  EXPECT_FALSE(bare_hex("0123456789abcde"));
  EXPECT_FALSE(bare_hex("IROH://0123456789abcdef"));
  EXPECT_FALSE(bare_hex("0123456789abcdefg"));
  EXPECT_FALSE(bare_hex(""));
}

TEST(IrohAddr, HexPrefixMatches) {
  // The hex taken from the address must appear in the key with the same case; a socket address
  // matched itself.
  EXPECT_TRUE(hex_prefix_matches("iroh://0123456789abcdef?relay=x", "0123456789abcdef"));
  EXPECT_FALSE(hex_prefix_matches("iroh://0123456789abcdef?relay=x", "0123456789ABCDEF"));
  EXPECT_TRUE(hex_prefix_matches("10.0.0.1:5", "10.0.0.1:5"));
  EXPECT_FALSE(hex_prefix_matches("iroh://0123456789abcdef", "iroh://0123456789abcde"));
  // One-sided: the hex comes from the address, the key only has to contain it.
  EXPECT_TRUE(hex_prefix_matches("iroh://0123456789abcdef", "iroh://0123456789abcdef?relay=y"));
  EXPECT_FALSE(hex_prefix_matches("0123456789abcdef", "10.0.0.1:5"));
}

TEST(IrohAddr, ExtractRelayUrl) {
  // The first relay value wins and is percent-decoded; a value that fails to decode gives an empty
  // string rather than nullopt.
  EXPECT_EQ(extract_relay_url("iroh://abc?relay=https%3A%2F%2Fa&relay=b"), "https://a");
  EXPECT_EQ(extract_relay_url("iroh://abc"), std::nullopt);
  EXPECT_EQ(extract_relay_url("iroh://abc?relay=%FF"), "");
  EXPECT_EQ(extract_relay_url("iroh://abc?addrs=x"), std::nullopt);
  // Only the text up to a second "?" is read.
  EXPECT_EQ(extract_relay_url("iroh://abc?x=1?relay=r"), std::nullopt);
  EXPECT_EQ(extract_relay_url("iroh://abc?relay=r?relay=s"), "r");
}

TEST(IrohAddr, DirectAddresses) {
  EXPECT_EQ(extract_direct_addrs("iroh://abc?addrs=10.1.1.1%3A5&addrs=10.1.1.1%3A5%2C%5B%3A%3A1%5D%3A6"),
            (Strings{"10.1.1.1:5", "[::1]:6"}));
  EXPECT_EQ(extract_direct_addrs("iroh://abc"), Strings{});
  // First appearance order, not sorted.
  auto list = parse_addrs_params("addrs=10.0.0.2%3A1%2C10.0.0.1%3A1&relay=r");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].to_string(), "10.0.0.2:1");
  // Empty pieces, host names and junk are skipped.
  EXPECT_TRUE(parse_addrs_params("addrs=%2C%2Chost%3A1%2C%2C").empty());
  EXPECT_TRUE(parse_addrs_params("").empty());
}

TEST(IrohAddr, LongHostileQueriesStayProportionate) {
  std::string many = "iroh://h?addrs=";
  // Fifty thousand copies of one address collapse to a single entry, the hundred thousand empty
  // parameters are skipped, and a relay of ten thousand bare % signs is kept literally by all
  // three functions.
  for (int i = 0; i < 50000; ++i) many += "10.0.0.1%3A7%2C";
  many += "&" + std::string(100000, '&') + "relay=" + std::string(10000, '%');
  EXPECT_EQ(extract_direct_addrs(many), Strings{"10.0.0.1:7"});
  EXPECT_EQ(canonicalize(many), "iroh://h?relay=" + std::string(10000, '%') + "&addrs=10.0.0.1%3A7");
  EXPECT_EQ(extract_relay_url(many), std::string(10000, '%'));
}

TEST(IrohAddr, BestAddr) {
  // A relay outranks a single direct address, and two direct addresses outrank one. A socket
  // address, a host name, a capitalised scheme or an empty endpoint was not chosen, which leaves
  // nullopt when nothing else is offered.
  EXPECT_EQ(best_addr("iroh://h?relay=r", {"iroh://h?addrs=10.1.1.1%3A1", "10.0.0.1:5"}), "iroh://h?relay=r");
  EXPECT_EQ(best_addr("iroh://h?addrs=10.3.3.3%3A3", {"iroh://h?addrs=10.1.1.1%3A1%2C10.2.2.2%3A2"}),
            "iroh://h?addrs=10.1.1.1%3A1%2C10.2.2.2%3A2");
  // Equal scores: the later candidate wins, so the primary wins a complete tie.
  EXPECT_EQ(best_addr("iroh://b", {"iroh://a"}), "iroh://b");
  EXPECT_EQ(best_addr(std::nullopt, {"iroh://a", "iroh://b"}), "iroh://b");
  // Shorter beats longer when relay and address counts agree.
  EXPECT_EQ(best_addr("iroh://hhhh?relay=r", {"iroh://h?relay=r"}), "iroh://h?relay=r");
  // Candidates come back canonical.
  EXPECT_EQ(best_addr(std::nullopt, {"iroh://h?x=1&relay=r"}), "iroh://h?relay=r");
  EXPECT_EQ(best_addr("10.0.0.1:5", {"host:1", "Iroh://h", "iroh://"}), std::nullopt);
  EXPECT_EQ(best_addr(std::nullopt, {}), std::nullopt);
}

}  // namespace
}  // namespace quillmet::p2p::v2::iroh_addr
