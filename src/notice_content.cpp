/*
 * Builds the extra field of an item's published notice. A text item is sealed with AES-256-GCM
 * under a key that HKDF-SHA256 derives from the trimmed group token. Each seal uses a fresh random
 * nonce and binds the item's type, size and timestamp as associated data. The nonce, ciphertext
 * and tag are sent base64-encoded. A non-text item with a local path gets only the sync-folder
 * name computed from the item. Every failure, missing token or unfit text gives None instead of an
 * error.
 */
#include "notice_content.hpp"

#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "common/debug_text.hpp"

namespace quillmet {
namespace {

// Every device of a group must use the same two values, or the notices cannot be opened.
constexpr std::string_view kSalt = "qm-ct-v1";
constexpr std::string_view kInfo = "quillmet-notice-1";
static_assert(kSalt.size() == 8 && kInfo.size() == 17);

constexpr std::string_view kSpace = " \t\n\r\f\v";

// An all-space string gives an empty view; "  tok\n" gives "tok".
std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* uc(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::optional<std::vector<std::uint8_t>> aes_gcm_seal(const notice_content::SealKey& key,
                                                       std::string_view text, std::string_view aad) {
  // The layout is nonce, ciphertext, tag: a 5-byte text gives 12 + 5 + 16 = 33 bytes. A new random
  // nonce per call makes sealing the same text twice give different output.
  std::vector<std::uint8_t> out(notice_content::kNonceBytes + text.size() + notice_content::kTagBytes);
  if (RAND_bytes(out.data(), static_cast<int>(notice_content::kNonceBytes)) != 1) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The nonce length is set before the key and nonce are loaded, and the associated data goes in,
  // with no output buffer, before any text.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, notice_content::kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, uc(aad), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  auto* ct = out.data() + notice_content::kNonceBytes;
  // GCM adds no padding, so the final step writes no bytes and the tag lands right after the
  // ciphertext.
  if (EVP_EncryptUpdate(ctx.get(), ct, &len, uc(text), static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, notice_content::kTagBytes, ct + text.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  // Four characters per started group of three bytes: 33 bytes give 44 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string NoticeExtra::debug() const {
  if (const auto* t = text()) return fmt::format("Text {{ ct: {} }}", debug_text::quote(t->ct));
  if (const auto* p = path()) return fmt::format("Path {{ name: {} }}", debug_text::quote(p->name));
  return "None";
}

namespace notice_content {

std::optional<std::string> usable_token(const std::optional<std::string>& token) {
  if (!token || trim(*token).empty()) return std::nullopt;
  return token;
}

std::optional<SealKey> seal_key(std::string_view token) {
  // Trimmed so that " tok " and "tok" derive the same key on every device.
  auto ikm = trim(token);
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), &EVP_PKEY_CTX_free);
  SealKey key{};
  std::size_t len = key.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), uc(kSalt), static_cast<int>(kSalt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), uc(ikm), static_cast<int>(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), uc(kInfo), static_cast<int>(kInfo.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), key.data(), &len) != 1 || len != key.size()) {
    return std::nullopt;
  }
  return key;
}

// Opening with a different type, size or timestamp makes the GCM tag check fail, so the sealed
// text stays tied to this item.
std::string associated_data(const ClipContent& item) {
  return fmt::format("{}|{}|{}", item.content_type.as_str(), item.data.size(), item.timestamp);
}

NoticeExtra extra_for_publish(const std::optional<std::string>& token, const ClipContent& item,
                              const std::optional<std::string>& path, const SyncNameFor& sync_name_for) {
  if (!item.content_type.is_text()) {
    // The name is recomputed from the item, never taken from the local path.
    if (path && !trim(*path).empty() && sync_name_for) return {NoticeExtra::Path{sync_name_for(item)}};
    return {};
  }
  auto usable = usable_token(token);
  auto text = item.as_text();
  if (!usable || !text) return {};
  // Empty text and text over 2600 bytes (2601 already) are not sealed and give None.
  if (text->empty() || text->size() > kMaxSealedTextBytes) return {};
  auto key = seal_key(*usable);
  if (!key) return {};
  auto sealed = aes_gcm_seal(*key, *text, associated_data(item));
  if (!sealed) return {};
  return {NoticeExtra::Text{base64(*sealed)}};
}

}  // namespace notice_content
}  // namespace quillmet
