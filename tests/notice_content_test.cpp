/*
 * Tests the extra data attached to clipboard notices. Text is sealed with AES-256-GCM under a key
 * derived from the group token, bound to associated data naming the item's type, byte size and
 * timestamp. Images and files with a usable path get a sync name instead. Helpers decode and open
 * a sealed text the way a receiver would.
 */
#include "notice_content.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace quillmet::notice_content {
namespace {

// EVP_DecodeBlock writes three bytes per four characters, padding included, so one byte per
// trailing '=' is removed afterwards.
std::vector<std::uint8_t> unbase64(const std::string& s) {
  std::vector<std::uint8_t> out(s.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return {};
  std::size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Opens a sealed text the way a receiving device does; nothing when authentication fails.
std::optional<std::string> open_sealed(const SealKey& key, const std::string& ct, const std::string& aad) {
  // The layout is nonce, then ciphertext, then tag, so anything shorter than nonce plus tag cannot
  // be opened.
  auto raw = unbase64(ct);
  if (raw.size() < kNonceBytes + kTagBytes) return std::nullopt;
  const std::size_t n = raw.size() - kNonceBytes - kTagBytes;
  std::string out(n, '\0');
  auto* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The IV length is set before the key and nonce, and the associated data goes in with a null
  // output. The expected tag must be set before Final, which fails when authentication fails. The
  // && chain stops at the first failing call.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), raw.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, raw.data() + kNonceBytes,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, raw.data() + kNonceBytes + n) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// A fixed default timestamp makes the associated data predictable, for example
// "text|5|1700000000000".
ClipContent text_item(std::string_view text, std::uint64_t ts = 1'700'000'000'000) {
  ClipContent c = ClipContent::text(text);
  c.timestamp = ts;
  return c;
}

// The sync name is derived from the content type only, so the tests can compare it with a path
// extra's name.
const SyncNameFor kName = [](const ClipContent& c) { return "quillmet_item." + c.content_type.as_str(); };

TEST(NoticeContent, UsableToken) {
  EXPECT_EQ(usable_token(std::nullopt), std::nullopt);
  EXPECT_EQ(usable_token(""), std::nullopt);
  EXPECT_EQ(usable_token(" \t\n"), std::nullopt);
  // Blank or missing tokens give nothing. Any other token is returned exactly as given.
  EXPECT_EQ(usable_token("  tok "), "  tok ");  // returned untrimmed
}

TEST(NoticeContent, AssociatedData) {
  // Format is type, byte length and timestamp joined by '|'.
  EXPECT_EQ(associated_data(text_item("hello")), "text|5|1700000000000");
  ClipContent img = ClipContent::image(Bytes(3, 0), "image/png");
  img.timestamp = 7;
  EXPECT_EQ(associated_data(img), "image/png|3|7");
  ClipContent empty = text_item("", 0);
  EXPECT_EQ(associated_data(empty), "text|0|0");
}

TEST(NoticeContent, SealedTextOpensWithTheTokenKeyAndExactAad) {
  const std::string token = "group-token-123";
  auto key = seal_key(token);
  ASSERT_TRUE(key);
  // Blanks around the token do not change the key.
  EXPECT_EQ(seal_key("  group-token-123\n"), key);
  EXPECT_NE(seal_key("group-token-124"), key);

  auto item = text_item("hello");
  auto a = extra_for_publish(token, item, std::nullopt, kName);
  auto b = extra_for_publish("  " + token + "  ", item, std::nullopt, kName);
  ASSERT_TRUE(a.text());
  ASSERT_TRUE(b.text());
  EXPECT_NE(a.text()->ct, b.text()->ct);  // fresh nonce each time
  // The five text bytes plus 28 bytes of nonce and tag.
  EXPECT_EQ(unbase64(a.text()->ct).size(), 5u + 28u);
  EXPECT_EQ(open_sealed(*key, a.text()->ct, "text|5|1700000000000"), "hello");
  EXPECT_EQ(open_sealed(*key, b.text()->ct, "text|5|1700000000000"), "hello");

  // Authentication covers the type, the size and the time stamp.
  for (const char* wrong_aad : {"text|6|1700000000000", "text|5|1700000000001", "file|5|1700000000000", ""}) {
    EXPECT_EQ(open_sealed(*key, a.text()->ct, wrong_aad), std::nullopt) << wrong_aad;
  }
  EXPECT_EQ(open_sealed(*seal_key("other"), a.text()->ct, "text|5|1700000000000"), std::nullopt);
}

TEST(NoticeContent, SizeLimits) {
  auto key = seal_key("tok");
  struct Case {
    std::size_t bytes;
    bool sealed;
  };
  // Empty text is not sealed, 2600 bytes is the largest that is sealed, and 2601 gets no extra at
  // all.
  for (const Case c : {Case{0, false}, Case{1, true}, Case{2600, true}, Case{2601, false}}) {
    std::string text(c.bytes, 'x');
    auto item = text_item(text);
    auto extra = extra_for_publish("tok", item, std::nullopt, kName);
    ASSERT_EQ(extra.text() != nullptr, c.sealed) << c.bytes;
    if (!c.sealed) {
      EXPECT_TRUE(extra.is_none()) << c.bytes;
      continue;
    }
    EXPECT_EQ(unbase64(extra.text()->ct).size(), c.bytes + 28) << c.bytes;
    EXPECT_EQ(open_sealed(*key, extra.text()->ct, associated_data(item)), text);
  }
  // The limit counts bytes, not characters.
  std::string multi;
  while (multi.size() + 2 <= 2600) multi += "é";
  // 1300 two-byte characters make 2600 bytes, and one more makes 2602.
  multi += "é";  // 2602 bytes, 1301 characters
  EXPECT_TRUE(extra_for_publish("tok", text_item(multi), std::nullopt, kName).is_none());
}

TEST(NoticeContent, WhichItemsGetWhichExtra) {
  ClipContent img = ClipContent::image(Bytes{1, 2, 3}, "image/png");
  ClipContent file = ClipContent::file(Bytes{1}, "a.txt");
  ClipContent bad_text;
  bad_text.data = Bytes{0xff, 0xfe};
  struct Case {
    const char* label;
    std::optional<std::string> token;
    ClipContent item;
    std::optional<std::string> path;
    const char* expect;  // "none", "text" or "path"
  };
  // Text needs a usable token and valid UTF-8. Images and files need a non-blank path, whatever
  // the token.
  const Case cases[] = {
      {"text, no token", std::nullopt, text_item("hi"), "/p", "none"},
      {"text, blank token", "   ", text_item("hi"), "/p", "none"},
      {"text, not UTF-8", "tok", bad_text, std::nullopt, "none"},
      {"image with path, no token", std::nullopt, img, "/home/u/.quillmet/sync/x.png", "path"},
      {"file with path, token", "tok", file, "received", "path"},
      {"image, empty path", "tok", img, "", "none"},
      {"image, blank path", "tok", img, "   ", "none"},
      {"image, no path", "tok", img, std::nullopt, "none"},
  };
  for (const auto& c : cases) {
    auto extra = extra_for_publish(c.token, c.item, c.path, kName);
    std::string got = extra.text() ? "text" : extra.path() ? "path" : "none";
    EXPECT_EQ(got, c.expect) << c.label;
    // The path extra carries the derived sync name, not the given path.
    if (extra.path()) EXPECT_EQ(extra.path()->name, kName(c.item)) << c.label;
  }
}

TEST(NoticeContent, DebugForms) {
  EXPECT_EQ(NoticeExtra{}.debug(), "None");
  EXPECT_EQ((NoticeExtra{NoticeExtra::Text{"abc="}}).debug(), "Text { ct: \"abc=\" }");
  EXPECT_EQ((NoticeExtra{NoticeExtra::Path{"a.png"}}).debug(), "Path { name: \"a.png\" }");
}

}  // namespace
}  // namespace quillmet::notice_content
