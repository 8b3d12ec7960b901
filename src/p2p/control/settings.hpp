#pragma once
// The user settings record, its settings.toml and JSON forms, and the process-wide cache that
// every subsystem reads it through.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/paste_shortcut.hpp"

namespace quillmet::p2p::control {

// Errors of this module are plain texts: range messages such as
// "max_peers must be 1-1000 (got 0)", "hub_url must start with http:// or https://",
// "hub_url must include a host", and the load/save texts below.
using SettingsError = std::string;

namespace settings {

std::string default_theme();
std::string default_hotkey();
std::string default_paste_path_hotkey();
std::string default_hub_url();
std::string default_received_files_dir();
std::string default_paste_path_mode();

}  // namespace settings

// Default-constructed, the record holds the built-in defaults.
struct Settings {
  std::uint16_t listen_port = 19231;
  bool auto_discover = true;
  std::uint64_t max_peers = 10;
  bool auto_sync = true;
  std::uint64_t poll_interval_ms = 500;
  std::uint64_t broadcast_queue_size = 1;
  std::string theme = settings::default_theme();
  std::optional<std::string> node_password;
  bool auto_start = true;
  bool notifications = true;
  std::uint64_t max_file_size_mb = 10;
  bool enable_iroh = true;
  bool use_browser_ui = false;
  std::string hotkey = settings::default_hotkey();
  std::optional<std::string> paste_path_hotkey = settings::default_paste_path_hotkey();
  std::string paste_shortcut = gui::paste_shortcut::default_paste_shortcut();
  std::uint64_t direct_send_threshold_mb = 1;
  std::optional<std::string> hub_url = settings::default_hub_url();
  std::optional<std::string> group_token;
  std::optional<std::string> relay_url;
  std::optional<std::vector<std::string>> cors_origins;
  bool peer_relay_enabled = true;
  bool n0_relay_enabled = true;
  bool external_dns_fallback = true;
  bool allow_self_relay = false;
  bool peer_removal_enforce = true;
  bool diagnostic_telemetry = false;
  bool auto_accept_files = true;
  std::string paste_path_mode = settings::default_paste_path_mode();
  std::string received_files_dir = settings::default_received_files_dir();
  std::uint64_t sync_max_files = 100;
  std::uint64_t sync_max_age_days = 30;
  std::uint64_t sync_max_size_mb = 200;

  // Built-in defaults (no file, unreadable file, or wherever defaults are asked for).
  static Settings defaults();
  // What a reader fills in for keys missing from a document: the built-in defaults except
  // auto_discover and auto_start, which are off.
  static Settings when_missing();

  // Empty group token and relay URL become absent; the hub URL is normalised, or kept trimmed
  // when it is invalid.
  void normalize();
  // The first range (then, when asked, hub URL) failure.
  std::optional<std::string> validate_ranges_inner(bool check_hub_url) const;
  // The command line's configuration lookup.
  std::optional<std::string> get_field(std::string_view key) const;
  std::optional<std::string> effective_relay_url() const;

  bool operator==(const Settings&) const = default;
};

namespace settings {

// The vendor's relay server, used when the hub is the vendor's and no relay URL is set.
std::string vendor_relay_url();

std::expected<std::optional<std::string>, std::string> normalize_optional_hub_url(
    const std::optional<std::string>& url);
std::optional<std::string> validate_optional_hub_url(const std::optional<std::string>& url);

// settings.toml text, keys in declaration order, absent optionals left out.
std::string to_toml(const Settings& s);
// Parses and reads settings.toml text: missing keys take the when-missing defaults, unknown
// keys are ignored; a syntax error, a key given twice, a value of the wrong type or out of
// range fails with a reader message.
std::expected<Settings, std::string> parse_toml(std::string_view text);

// The JSON object shown to the API and the GUI; hub_url, group_token and relay_url are
// always present (null when absent).
nlohmann::ordered_json to_json(const Settings& s);
// An explicit null reads as absent; a missing key takes its when-missing default.
std::expected<Settings, std::string> from_json(const nlohmann::json& j);

// "[redacted:" + first 8 hex digits of SHA-256(trimmed token) + "]".
std::string redact_group_token(std::string_view token);
bool is_redacted_group_token(std::string_view token);

// Process-wide cache, fresh for under 5 s on the monotonic clock.
std::optional<Settings> get_cached_settings();
void set_cached_settings(const Settings& s);
void cache_settings(const Settings& s, bool fallback);

std::expected<Settings, SettingsError> load_app_settings();
Settings load_settings_cached();
std::expected<void, SettingsError> save_app_settings(const Settings& s);
std::expected<void, SettingsError> save_app_settings_with_relay_policy(const Settings& s,
                                                                       bool take_relay_from_caller);
std::pair<Settings, std::optional<std::string>> settings_or_default_with_warning(
    const std::expected<Settings, SettingsError>& loaded);
std::expected<Settings, SettingsError> load_effective_settings_for_api();

// Tests only: empties the cache.
void reset_cache_for_test();

}  // namespace settings
}  // namespace quillmet::p2p::control
