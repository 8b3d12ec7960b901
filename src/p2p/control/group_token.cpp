/*
 * Makes random group tokens and writes a replacement token into the stored settings, optionally
 * queuing a hub reconnect afterwards. replace_group_token trims and checks the token, then holds
 * the write lock while it loads, normalizes, changes and saves the settings. It updates the cached
 * settings only at the end of that sequence.
 */
#include "p2p/control/group_token.hpp"

#include <array>

#include <openssl/rand.h>
#include <fmt/format.h>

#include "common/text.hpp"
#include "p2p/control/command.hpp"
#include "p2p/control/settings.hpp"
#include "settings/store.hpp"

namespace quillmet::p2p::control::settings {

std::string generate_group_token() {
  std::array<unsigned char, 16> b{};
  // RAND_bytes signals success only by returning 1; any other result throws, so no token is built
  // from unfilled bytes.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("system random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out = "qmgt_";
  // Each of the 16 bytes becomes two hex digits, so every token is 5 + 32 = 37 characters long.
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::mutex& group_token_write_lock() {
  // A function-local static is built once on first use, and every caller shares that one mutex.
  static std::mutex m;
  return m;
}

std::expected<std::string, std::string> replace_group_token(std::string_view token) {
  // Both checks run before the lock and the store are touched; input " abc " is stored as "abc".
  auto t = std::string(text::trim(token));
  if (t.empty()) return std::unexpected("group_token must not be empty");
  if (is_redacted_group_token(t))
    return std::unexpected("group_token must not be the redacted placeholder returned by GET /api/settings");
  // The lock spans load through save, so another holder cannot save an older copy between this
  // load and this save.
  std::lock_guard lock(group_token_write_lock());
  auto store = quillmet::settings::SettingsStore::open();
  if (!store) return std::unexpected(fmt::format("Failed to create settings store: {}", store.error().chain()));
  auto loaded = store->load();
  if (!loaded) return std::unexpected(fmt::format("Failed to load settings: {}", loaded.error().chain()));
  auto s = std::move(*loaded);
  s.normalize();
  s.group_token = t;
  if (auto saved = store->save(s); !saved)
    return std::unexpected(fmt::format("Failed to save settings: {}", saved.error().text()));
  // The cache changes only after a successful save, so a failed save leaves the cached and stored
  // settings alike.
  set_cached_settings(s);
  return t;
}

std::expected<std::string, std::string> replace_group_token_and_reconnect(std::string_view token) {
  auto stored = replace_group_token(token);
  if (!stored) return stored;
  // The reconnect carries the stored, trimmed token; if queuing fails, the token stays saved and
  // the error says so.
  if (auto q = command::queue_impl(cmd::ReconnectHub{std::nullopt, *stored, std::nullopt}); !q)
    return std::unexpected(fmt::format("token stored, but hub reconnect queue failed: {}", q.error()));
  return stored;
}

}  // namespace quillmet::p2p::control::settings
