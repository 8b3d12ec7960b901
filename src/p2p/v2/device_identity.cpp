/*
 * Provides the persistent device id: a UUID text read from "device_id" in the data folder, or a
 * fresh random version-4 UUID written there when the file is missing, not valid UTF-8 or not a
 * UUID. The result is cached in a process-wide slot, so the file is consulted on the first call
 * only, or again after the test reset. Validation accepts plain, hyphenated, braced and urn forms,
 * while generation always produces the lower-case hyphenated form.
 */
#include "p2p/v2/device_identity.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <random>

#include <openssl/rand.h>

#include "common/fs.hpp"
#include "common/global.hpp"
#include "common/text.hpp"
#include "content.hpp"
#include "logging/log.hpp"

namespace quillmet::p2p::v2::device_identity {
namespace {

constexpr logging::Target kLog{"quillmet::p2p::v2::device_identity"};

// The data directory "~/.quillmet"; $HOME first, then the password database.
std::filesystem::path data_dir() {
  // An unset or empty $HOME falls back to the current user's password entry; if that fails too,
  // the base stays empty and the result is the relative path ".quillmet".
  const char* home = std::getenv("HOME");
  std::string base = home ? home : "";
  if (base.empty()) {
    if (auto* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) base = pw->pw_dir;
  }
  return std::filesystem::path(base) / ".quillmet";
}

// Holds the id once computed; it is empty until the first load_or_generate_device_id and again
// after reset_cache_for_test.
Global<std::optional<std::string>>& cache() {
  static Global<std::optional<std::string>> g;
  return g;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_simple(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!is_hex(c)) return false;
  return true;
}

bool is_hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Positions 8, 13, 18 and 23 must be dashes, giving the 8-4-4-4-12 grouping; every other
    // position must be a hex digit of either case.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

std::string compute() {
  auto path = data_dir() / "device_id";
  auto read = fs::read_text(path);
  if (read && is_valid_utf8(*read)) {
    auto trimmed = text::trim(*read);
    // The trimmed text is returned in the form found, so a braced or urn id on disk comes back
    // with its braces or prefix.
    if (is_uuid_text(trimmed)) {
      std::string id(trimmed);
      kLog.info("Loaded persistent device_id: {}", id);
      return id;
    }
    kLog.warn("Invalid device_id on disk, regenerating");
  }
  auto id = new_v4_uuid();
  // A failed write leaves the id valid for this process only.
  (void)fs::write_atomic(path, std::string_view(id));
  kLog.info("Generated new persistent device_id: {}", id);
  return id;
}

}  // namespace

bool is_uuid_text(std::string_view s) {
  // The urn form accepts only the hyphenated layout, not braces or the 32-digit form.
  if (s.starts_with("urn:uuid:")) return is_hyphenated(s.substr(9));
  // Braces are stripped only when both are present; "{}" leaves an empty text, which neither check
  // accepts.
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
  return is_simple(s) || is_hyphenated(s);
}

std::string new_v4_uuid() {
  std::array<unsigned char, 16> b{};
  // If OpenSSL cannot supply bytes, std::random_device fills them, and only the low byte of each
  // draw is kept.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to 10, so 0xFF becomes
  // 0x4F and 0xBF respectively.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give 36 lower-case characters in 8-4-4-4-12 groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

std::string load_or_generate_device_id() {
  return cache().with([](std::optional<std::string>& v) {
    // Only the first call, or the first after a test reset, reads or creates the file; later calls
    // return the cached text.
    if (!v) v = compute();
    return *v;
  });
}

void reset_cache_for_test() { cache().reset_for_test(); }

}  // namespace quillmet::p2p::v2::device_identity
