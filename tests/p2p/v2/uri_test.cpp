#include "p2p/v2/uri.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "p2p/v2/uri_processor.hpp"
#include "support/clock.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::p2p::v2 {
namespace {

// URI expiry works in whole seconds. The peer card test expects the same instant in milliseconds.
constexpr std::uint64_t kNowSecs = 1'767'225'600;

// Fills every byte of the secret, which gives fixed, distinct keys without touching the secret
// file.
HmacSecret key_of(std::uint8_t fill) {
  HmacSecret k;
  k.fill(fill);
  return k;
}

TEST(ShareUri, WritesAndReadsTheExample) {
  test::ScopedManualClock clock;
  QuillMetUri u;
  u.node_id = "1a2b";
  u.name = "My Laptop";
  u.addresses = {"10.0.0.5:15280", "iroh://h?relay=r"};
  u.exp = kNowSecs + 60;
  u.sig = "0123456789abcdef";
  // Spaces in the name become %20. Addresses are joined by an escaped comma, and ? and = inside
  // them are escaped, while : and / stay literal.
  const std::string text = u.to_string();
  EXPECT_EQ(text,
            "quillmet://node/1a2b?name=My%20Laptop&addresses=10.0.0.5:15280%2Ciroh://h%3Frelay%3Dr"
            "&exp=1767225660&sig=0123456789abcdef");
  EXPECT_EQ(fmt::format("{}", u), text);
  // The sig here was not computed from any key and parse_remote still accepts it, so this round
  // trip does not depend on signing.
  auto back = QuillMetUri::parse_remote(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, u);
}

// Parameters come out as name, addresses (only when non-empty), password (only when true), exp and
// sig, whatever order the fields were set in. name is always written, even when empty.
TEST(ShareUri, ParameterOrderIsFixed) {
  QuillMetUri u;
  u.sig = "s";
  u.exp = 9;
  u.password = true;
  u.node_id = "ff";
  u.name = "a&b=c#d?e%f,g";
  EXPECT_EQ(u.to_string(), "quillmet://node/ff?name=a%26b%3Dc%23d%3Fe%25f%2Cg&password=true&exp=9&sig=s");
  QuillMetUri bare;
  bare.node_id = "1";
  EXPECT_EQ(bare.to_string(), "quillmet://node/1?name=");
}

// An exp equal to now is still valid and one second earlier is Expired. An exp that is not a
// number is ignored. The scheme and host must match exactly in lower case, the path must be one
// non-empty segment and invalid UTF-8 is rejected.
TEST(ShareUri, ParsingRules) {
  test::ScopedManualClock clock;
  struct Case {
    std::string text;
    std::optional<UriParseErrorKind> error;
  };
  const auto now = std::to_string(kNowSecs);
  const auto past = std::to_string(kNowSecs - 1);
  const Case cases[] = {
      {"quillmet://node/abc", std::nullopt},
      {"quillmet://node/abc?exp=" + now, std::nullopt},
      {"quillmet://node/abc?exp=" + past, UriParseErrorKind::Expired},
      {"quillmet://node/abc?exp=abc", std::nullopt},
      {"quillmet://node/", UriParseErrorKind::Malformed},
      {"quillmet://peer/abc", UriParseErrorKind::Malformed},
      {"quillmet://node/abc/x", UriParseErrorKind::Malformed},
      {"QUILLMET://node/abc", UriParseErrorKind::Malformed},
      {"quillmet://", UriParseErrorKind::Malformed},
      {"", UriParseErrorKind::Malformed},
      {"quillmet://node/a\xff", UriParseErrorKind::Malformed},
  };
  for (const auto& c : cases) {
    auto r = QuillMetUri::parse_remote(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind, *c.error) << c.text;
    } else {
      EXPECT_TRUE(r) << c.text;
    }
  }
  auto plain = QuillMetUri::parse_remote("quillmet://node/abc");
  ASSERT_TRUE(plain);
  // Without a name parameter, the name defaults to "node_" followed by the node id.
  EXPECT_EQ(plain->name, "node_abc");
  EXPECT_EQ(plain->exp, std::nullopt);
  EXPECT_EQ(plain->sig, std::nullopt);
  EXPECT_EQ(plain->remaining_ttl(), std::nullopt);
}

// password accepts exactly 1 or true. addresses are decoded, split on commas, trimmed, and empty
// pieces are dropped. The last name wins, and keys without '=' or with other letter case are
// ignored. '+' stays a plus sign.
TEST(ShareUri, QueryValues) {
  struct Case {
    const char* query;
    bool password;
    std::vector<std::string> addresses;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"password=1", true, {}, std::nullopt},
      {"password=true", true, {}, std::nullopt},
      {"password=TRUE", false, {}, std::nullopt},
      {"addresses=a,,%20b", false, {"a", "b"}, std::nullopt},
      {"addresses=a%2C%20b%2C", false, {"a", "b"}, std::nullopt},
      {"name=x&name=y&junk&Name=z", false, {}, "y"},
      {"name=a+b%C3", false, {}, "a+b\xC3\x83"},  // %C3 is the Latin-1 character, not a byte
  };
  for (const auto& c : cases) {
    auto r = QuillMetUri::parse_remote(std::string("quillmet://node/abc?") + c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->password, c.password) << c.query;
    EXPECT_EQ(r->addresses, c.addresses) << c.query;
    if (c.name) {
      EXPECT_EQ(r->name, *c.name) << c.query;
    }
  }
  auto sig = QuillMetUri::parse_remote("quillmet://node/abc?sig=a%20b");
  ASSERT_TRUE(sig);
  // Unlike name and addresses, sig is not URL-decoded.
  EXPECT_EQ(sig->sig, "a%20b");  // kept as written
}

// Only a complete, valid %XX is decoded, and anything else stays as written. A decoded byte
// becomes that code point in UTF-8, so %e9 gives two bytes. The encoder escapes space # % & , = ?
// and leaves /, : and non-ASCII bytes alone.
TEST(ShareUri, UrlEscaping) {
  const std::pair<const char*, const char*> decodes[] = {
      {"%41", "A"}, {"%4", "%4"}, {"%zz", "%zz"}, {"a%", "a%"}, {"%%41", "%%41"}, {"+", "+"}, {"%e9", "\xC3\xA9"},
  };
  for (const auto& [in, out] : decodes) EXPECT_EQ(uri::url_decode(in), out) << in;
  EXPECT_EQ(uri::url_encode("a b#%&,=?\xC3\xA9/:"), "a%20b%23%25%26%2C%3D%3F\xC3\xA9/:");
}

TEST(ShareUri, ExpiryAndLifetime) {
  // Signing makes the installation key: keep it inside a throw-away home.
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  env.set("XDG_CONFIG_HOME", (home / "xdg").string());
  test::ScopedManualClock clock;
  // new_node_with_ttl sets exp to now plus 1800 seconds, no password and a 16-character signature,
  // which needs the installation key.
  auto u = QuillMetUri::new_node_with_ttl("ff", "n", {"10.0.0.1:7"});
  EXPECT_EQ(u.exp, kNowSecs + 1800);
  EXPECT_FALSE(u.password);
  ASSERT_TRUE(u.sig);
  EXPECT_EQ(u.sig->size(), 16u);
  EXPECT_EQ(u.remaining_ttl(), 1800u);
  const auto text = u.to_string();
  // Exactly at the expiry second, parsing still succeeds and the remaining TTL is 0. One second
  // later the URI is expired, and the remaining TTL stays at 0 instead of wrapping.
  clock->advance(std::chrono::seconds(1800));
  EXPECT_TRUE(QuillMetUri::parse_remote(text));
  EXPECT_EQ(u.remaining_ttl(), 0u);
  clock->advance(std::chrono::seconds(1));
  auto expired = QuillMetUri::parse_remote(text);
  ASSERT_FALSE(expired);
  EXPECT_EQ(uri_processor::format_uri_error(uri_processor::from_parse_error(expired.error())),
            "URI expired. Ask peer for a new one.");
  EXPECT_EQ(u.remaining_ttl(), 0u);
}

// A signature is 16 lower-case hex characters. Changing the node id, the exp, any address or the
// key changes it, while the name and password do not affect it.
TEST(ShareUri, SignatureCoversNodeExpiryAndAddresses) {
  const auto key = key_of(7);
  QuillMetUri u;
  u.node_id = "1a2b";
  u.name = "a";
  u.addresses = {"10.0.0.1:7", "10.0.0.2:7"};
  u.exp = 100;
  const auto base = u.signature_with(key);
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto renamed = u;
  renamed.name = "b";
  renamed.password = true;
  EXPECT_EQ(renamed.signature_with(key), base);
  auto readdressed = u;
  readdressed.addresses[1] = "10.0.0.3:7";
  EXPECT_NE(readdressed.signature_with(key), base);
  auto later = u;
  later.exp = 101;
  EXPECT_NE(later.signature_with(key), base);
  auto other_node = u;
  other_node.node_id = "1a2c";
  EXPECT_NE(other_node.signature_with(key), base);
  EXPECT_NE(u.signature_with(key_of(8)), base);
  // No expiry signs as 0.
  auto no_exp = u;
  no_exp.exp.reset();
  auto zero_exp = u;
  zero_exp.exp = 0;
  // A missing exp signs as if it were 0, so the two URIs share a signature.
  EXPECT_EQ(no_exp.signature_with(key), zero_exp.signature_with(key));
}

TEST(ShareUri, PeerCard) {
  test::ScopedManualClock clock;
  // Valid node ids are 1 to 16 hex digits of either case, not all zeros. A sign prefix, a non-hex
  // character or a 17th digit is rejected.
  const std::pair<const char*, std::optional<std::uint64_t>> ids[] = {
      {"0", std::nullopt},  {"00000", std::nullopt}, {"", std::nullopt}, {"12345678901234567", std::nullopt},
      {"g1", std::nullopt}, {"+1", std::nullopt},    {"FFFFFFFFFFFFFFFF", UINT64_MAX}, {"1a2B", 0x1a2b},
  };
  for (const auto& [text, value] : ids) {
    QuillMetUri u;
    u.node_id = text;
    u.name = "n";
    u.addresses = {"a"};
    u.password = true;
    auto card = u.to_peer_info();
    if (!value) {
      ASSERT_FALSE(card) << text;
      EXPECT_EQ(card.error().text(), std::string("invalid URI mesh node_id: ") + text);
      continue;
    }
    ASSERT_TRUE(card) << text;
    // The card carries the name, the addresses, the parsed id and the clock's current time in
    // milliseconds. The second part is true for this password-flagged URI.
    EXPECT_EQ(card->first, (GossipPeerInfo{"n", {"a"}, *value, 1'767'225'600'000}));
    EXPECT_TRUE(card->second);
  }
}

TEST(ShareUri, ErrorTexts) {
  using K = UriProcessErrorKind;
  const std::pair<UriProcessError, const char*> cases[] = {
      {{K::Invalid, "bad", 0}, "Invalid URI: bad"},
      {{K::Expired, {}, 0}, "URI expired. Ask peer for a new one."},
      {{K::InvalidSignature, {}, 0}, "Invalid signature (tampered?)"},
      {{K::MissingSignature, {}, 0}, "Missing signature"},
      {{K::NoAddresses, {}, 0}, "URI has no addresses"},
      {{K::SelfPeer, {}, 0}, "Cannot add self as peer"},
      {{K::NoReachableAddress, {}, 3}, "No reachable address (tried 3)"},
  };
  // Only Invalid includes its detail and only NoReachableAddress includes its count of addresses
  // tried.
  for (const auto& [e, text] : cases) EXPECT_EQ(uri_processor::format_uri_error(e), text);

  // A text that is not a share URI is invalid, never reported as tampered.
  for (const char* text : {"hello", "quillmet://peer/abc", "https://node/abc"}) {
    auto r = QuillMetUri::parse_remote(text);
    ASSERT_FALSE(r);
    const auto shown = uri_processor::format_uri_error(uri_processor::from_parse_error(r.error()));
    EXPECT_TRUE(shown.starts_with("Invalid URI: ")) << shown;
  }
}

// Each test gets its own temporary home. QUILLMET_CONFIG_DIR is set to a different directory to
// show that the secret path ignores it.
class HmacSecretFile : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.set("XDG_CONFIG_HOME", (home_ / "xdg").string());
    env_.set("QUILLMET_CONFIG_DIR", (home_ / "elsewhere").string());
  }
  test::TempDir home_;
  test::ScopedEnv env_;
};

TEST_F(HmacSecretFile, LivesUnderTheUserConfigDirWhateverQuillmetConfigDirSays) {
  EXPECT_EQ(uri::hmac_secret_path(), home_ / "xdg" / "quillmet" / "hmac_secret");
  // A relative XDG_CONFIG_HOME is ignored and the path falls back to HOME/.config.
  env_.set("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(uri::hmac_secret_path(), home_ / ".config" / "quillmet" / "hmac_secret");
}

TEST_F(HmacSecretFile, WrongSizesAreReplacedAndTheFileIsPrivate) {
  const auto path = *uri::hmac_secret_path();
  // The first call creates the key, stores it with mode 0600 and returns the same key on later
  // calls.
  const auto first = uri::load_or_create_hmac_secret(path);
  auto stored = fs::read_bytes(path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, Bytes(first.begin(), first.end()));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(uri::load_or_create_hmac_secret(path), first);  // kept across starts

  // A stored file of 31, 33 or 0 bytes is replaced by a fresh key that is written back, so a file
  // is reused only when its size matches the key's size.
  for (std::size_t size : {31u, 33u, 0u}) {
    Bytes wrong(size, 0x41);
    ASSERT_TRUE(fs::write_atomic(path, ByteView(wrong)));
    const auto fresh = uri::load_or_create_hmac_secret(path);
    EXPECT_EQ(fs::read_bytes(path).value_or(Bytes{}), Bytes(fresh.begin(), fresh.end())) << size;
  }
  // No path: a key for this process only.
  EXPECT_NE(uri::load_or_create_hmac_secret(std::nullopt), uri::load_or_create_hmac_secret(std::nullopt));
}

}  // namespace
}  // namespace quillmet::p2p::v2
