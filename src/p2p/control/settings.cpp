/*
 * Holds the application settings record: it reads and writes it as TOML on disk and as JSON for
 * the API, normalizes and range-checks it, and caches the last loaded or saved copy for five
 * seconds. One key list, for_each_field, drives four visitors (TOML writer, TOML reader, JSON
 * writer, JSON reader), so both forms share the same keys in the same order. Readers start from
 * when_missing(), fill only the keys present, and stop at the first type or range error. Loading
 * goes cache, then store, then normalize, then cache. Saving lays the stored token, hub and, by
 * default, relay over the caller's record, validates it, writes it and refreshes the cache.
 */
#include "p2p/control/settings.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <openssl/evp.h>
#include <toml++/toml.h>

#include <fmt/format.h>

#include "common/global.hpp"
#include "logging/log.hpp"
#include "settings/list_store.hpp"
#include "logging/log.hpp"
#include "runtime_defaults.hpp"
#include "settings/store.hpp"

namespace quillmet::p2p::control {
namespace {

constexpr logging::Target kLog{"quillmet::p2p::control::settings"};

// A hub URL that contains this text anywhere gets the relay below as its effective relay in
// effective_relay_url.
constexpr std::string_view kVendorDomain = "quillmet.app";
constexpr std::string_view kVendorHubUrl = "https://hub.quillmet.app";
constexpr std::string_view kVendorRelayUrl = "https://relay.quillmet.app";
// Opening of the placeholder that redact_group_token writes and is_redacted_group_token
// recognizes; the placeholder ends with ']'.
constexpr std::string_view kRedactedPrefix = "[redacted:";

// The same six characters that C isspace accepts in the C locale.
constexpr std::string_view kSpace = " \t\n\r\f\v";

// Returns a view into `s`, so it must not outlive the text it views; an all-whitespace or empty
// input gives an empty view. Example: "  ab \n" gives b=2, e=3, so substr(2, 2) is "ab".
std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Blank or whitespace-only text becomes absent; anything else becomes an owned, trimmed copy.
std::optional<std::string> trimmed_or_absent(std::string_view s) {
  auto t = trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Every key in the order of the record; both text forms follow it.
template <class S, class F>
void for_each_field(S& s, F&& f) {
  // S is const Settings for the writers and mutable for the readers, and f is called once per key.
  // A field listed here reaches TOML and JSON in both directions, but get_field keeps its own
  // list.
  f("listen_port", s.listen_port);
  f("auto_discover", s.auto_discover);
  f("max_peers", s.max_peers);
  f("auto_sync", s.auto_sync);
  f("poll_interval_ms", s.poll_interval_ms);
  f("broadcast_queue_size", s.broadcast_queue_size);
  f("theme", s.theme);
  f("node_password", s.node_password);
  f("auto_start", s.auto_start);
  f("notifications", s.notifications);
  f("max_file_size_mb", s.max_file_size_mb);
  f("enable_iroh", s.enable_iroh);
  f("use_browser_ui", s.use_browser_ui);
  f("hotkey", s.hotkey);
  f("paste_path_hotkey", s.paste_path_hotkey);
  f("paste_shortcut", s.paste_shortcut);
  f("direct_send_threshold_mb", s.direct_send_threshold_mb);
  f("hub_url", s.hub_url);
  f("group_token", s.group_token);
  f("relay_url", s.relay_url);
  f("cors_origins", s.cors_origins);
  f("peer_relay_enabled", s.peer_relay_enabled);
  f("n0_relay_enabled", s.n0_relay_enabled);
  f("external_dns_fallback", s.external_dns_fallback);
  f("allow_self_relay", s.allow_self_relay);
  f("peer_removal_enforce", s.peer_removal_enforce);
  f("diagnostic_telemetry", s.diagnostic_telemetry);
  f("auto_accept_files", s.auto_accept_files);
  f("paste_path_mode", s.paste_path_mode);
  f("received_files_dir", s.received_files_dir);
  f("sync_max_files", s.sync_max_files);
  f("sync_max_age_days", s.sync_max_age_days);
  f("sync_max_size_mb", s.sync_max_size_mb);
}

// ---- TOML writer ----

std::string toml_string(std::string_view s) { return quillmet::settings::toml_list::quote(s); }

// Builds flat `key = value` lines with no table headers; an absent optional writes no line, so a
// later parse leaves that key at its when_missing value.
struct TomlWriter {
  std::string out;

  void line(std::string_view key, std::string_view value) { out += fmt::format("{} = {}\n", key, value); }
  void operator()(std::string_view key, bool v) { line(key, v ? "true" : "false"); }
  void operator()(std::string_view key, std::uint16_t v) { line(key, fmt::format("{}", v)); }
  void operator()(std::string_view key, std::uint64_t v) { line(key, fmt::format("{}", v)); }
  void operator()(std::string_view key, const std::string& v) { line(key, toml_string(v)); }
  void operator()(std::string_view key, const std::optional<std::string>& v) {
    if (v) line(key, toml_string(*v));
  }
  // Written as an inline array such as ["a", "b"]; an empty vector gives "[]", which reads back as
  // present and empty, unlike an absent one.
  void operator()(std::string_view key, const std::optional<std::vector<std::string>>& v) {
    if (!v) return;
    std::string arr = "[";
    for (std::size_t i = 0; i < v->size(); ++i) {
      if (i) arr += ", ";
      arr += toml_string((*v)[i]);
    }
    arr += "]";
    line(key, arr);
  }
};

// ---- TOML reader ----

std::string_view toml_type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "value";
  }
}

// Shared by both readers, so TOML and JSON type errors read alike, e.g. "invalid type for key
// `theme`: integer, expected a string".
std::string wrong_type(std::string_view key, std::string_view found, std::string_view expected) {
  return fmt::format("invalid type for key `{}`: {}, expected {}", key, found, expected);
}

// The error is sticky: once set, find returns null, so every later key is skipped and keeps its
// value, and parse_toml discards the whole record.
struct TomlReader {
  const toml::table& root;
  std::optional<std::string> error;

  const toml::node* find(std::string_view key) {
    if (error) return nullptr;
    return root.get(key);
  }

  template <class U>
  void integer(std::string_view key, U& out) {
    const toml::node* n = find(key);
    if (!n) return;
    const auto* i = n->as_integer();
    if (!i) {
      error = wrong_type(key, toml_type_name(*n), "an unsigned integer");
      return;
    }
    // TOML integers are signed 64-bit, so both a negative value and one above U's maximum are
    // rejected. Example: listen_port = 70000 into a uint16_t fails with "out of range 0-65535".
    std::int64_t v = i->get();
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max()) {
      error = fmt::format("invalid value for key `{}`: integer `{}` is out of range 0-{}", key, v,
                          std::numeric_limits<U>::max());
      return;
    }
    out = static_cast<U>(v);
  }

  void operator()(std::string_view key, std::uint16_t& out) { integer(key, out); }
  void operator()(std::string_view key, std::uint64_t& out) { integer(key, out); }

  void operator()(std::string_view key, bool& out) {
    const toml::node* n = find(key);
    if (!n) return;
    if (const auto* b = n->as_boolean()) {
      out = b->get();
    } else {
      error = wrong_type(key, toml_type_name(*n), "a boolean");
    }
  }

  // Called only on a node that was found, so a null return always means a type error has been
  // recorded.
  std::optional<std::string> text(std::string_view key, const toml::node& n) {
    if (const auto* s = n.as_string()) return s->get();
    error = wrong_type(key, toml_type_name(n), "a string");
    return std::nullopt;
  }

  void operator()(std::string_view key, std::string& out) {
    const toml::node* n = find(key);
    if (!n) return;
    if (auto s = text(key, *n)) out = std::move(*s);
  }

  // TOML has no null, so reading can set an optional string but never clear it; a missing key
  // keeps the starting value.
  void operator()(std::string_view key, std::optional<std::string>& out) {
    const toml::node* n = find(key);
    if (!n) return;
    if (auto s = text(key, *n)) out = std::move(*s);
  }

  void operator()(std::string_view key, std::optional<std::vector<std::string>>& out) {
    const toml::node* n = find(key);
    if (!n) return;
    const auto* arr = n->as_array();
    if (!arr) {
      error = wrong_type(key, toml_type_name(*n), "a sequence of strings");
      return;
    }
    std::vector<std::string> items;
    for (const auto& e : *arr) {
      auto s = text(key, e);
      // The first non-string element stops the read with the error set, and `out` keeps its
      // previous value.
      if (!s) return;
      items.push_back(std::move(*s));
    }
    out = std::move(items);
  }
};

// ---- JSON ----

// These three are always present in the JSON form, as null when absent.
bool json_always_present(std::string_view key) {
  // The JSON writer emits these three as null when absent instead of leaving them out.
  return key == "hub_url" || key == "group_token" || key == "relay_url";
}

// ordered_json keeps insertion order, so the JSON object lists keys in for_each_field order.
struct JsonWriter {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();

  template <class T>
  void operator()(std::string_view key, const T& v) {
    out[std::string(key)] = v;
  }
  template <class T>
  void operator()(std::string_view key, const std::optional<T>& v) {
    // An absent optional is left out of the object unless json_always_present names it.
    if (v) {
      out[std::string(key)] = *v;
    } else if (json_always_present(key)) {
      out[std::string(key)] = nullptr;
    }
  }
};

// nlohmann's type_name reports "number" for every numeric kind; integers are renamed so messages
// match the TOML reader's, while floats still read "number".
std::string_view json_type_name(const nlohmann::json& j) {
  if (j.is_number_integer()) return "integer";
  return j.type_name();
}

struct JsonReader {
  const nlohmann::json& root;
  std::optional<std::string> error;

  // from_json has already checked that the root is an object, so find is used on an object only.
  const nlohmann::json* find(std::string_view key) {
    if (error) return nullptr;
    auto it = root.find(key);
    return it == root.end() ? nullptr : &*it;
  }

  template <class U>
  void integer(std::string_view key, U& out) {
    const auto* j = find(key);
    if (!j) return;
    if (!j->is_number_integer()) {
      error = wrong_type(key, json_type_name(*j), "an unsigned integer");
      return;
    }
    // nlohmann stores a non-negative integer as signed or unsigned, so only a signed one can be
    // negative. Example: -1 is signed and below zero; 70000 into a uint16_t passes that test and
    // then fails the maximum, reported through dump() as "70000".
    bool negative = !j->is_number_unsigned() && j->get<std::int64_t>() < 0;
    if (negative || j->get<std::uint64_t>() > std::numeric_limits<U>::max()) {
      error = fmt::format("invalid value for key `{}`: integer `{}` is out of range 0-{}", key,
                          j->dump(), std::numeric_limits<U>::max());
      return;
    }
    out = static_cast<U>(j->get<std::uint64_t>());
  }

  void operator()(std::string_view key, std::uint16_t& out) { integer(key, out); }
  void operator()(std::string_view key, std::uint64_t& out) { integer(key, out); }

  void operator()(std::string_view key, bool& out) {
    const auto* j = find(key);
    if (!j) return;
    if (j->is_boolean()) {
      out = j->get<bool>();
    } else {
      error = wrong_type(key, json_type_name(*j), "a boolean");
    }
  }

  std::optional<std::string> text(std::string_view key, const nlohmann::json& j) {
    if (j.is_string()) return j.get<std::string>();
    error = wrong_type(key, json_type_name(j), "a string");
    return std::nullopt;
  }

  void operator()(std::string_view key, std::string& out) {
    const auto* j = find(key);
    if (!j) return;
    if (auto s = text(key, *j)) out = std::move(*s);
  }

  // Unlike TOML, JSON can clear an optional: an explicit null resets it, while a missing key
  // leaves it as it was.
  void operator()(std::string_view key, std::optional<std::string>& out) {
    const auto* j = find(key);
    if (!j) return;
    if (j->is_null()) {
      out.reset();
    } else if (auto s = text(key, *j)) {
      out = std::move(*s);
    }
  }

  // Null clears the list; a non-array or any non-string element records an error and leaves `out`
  // unchanged.
  void operator()(std::string_view key, std::optional<std::vector<std::string>>& out) {
    const auto* j = find(key);
    if (!j) return;
    if (j->is_null()) {
      out.reset();
      return;
    }
    if (!j->is_array()) {
      error = wrong_type(key, json_type_name(*j), "a sequence of strings");
      return;
    }
    std::vector<std::string> items;
    for (const auto& e : *j) {
      auto s = text(key, e);
      if (!s) return;
      items.push_back(std::move(*s));
    }
    out = std::move(items);
  }
};

// Example: max_peers 0 gives "max_peers must be 1-1000 (got 0)".
std::string range_error(std::string_view label, std::uint64_t lo, std::uint64_t hi, std::uint64_t got) {
  return fmt::format("{} must be {}-{} (got {})", label, lo, hi, got);
}

// Lowercase hex of the SHA-256 digest, 64 characters long; it throws std::runtime_error if
// EVP_Digest fails.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 unavailable");
  }
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// ---- cache ----

struct CacheEntry {
  // A copy of the record with the monotonic time it was cached, which fresh() compares against.
  Settings settings;
  runtime_defaults::Instant stored;
};

// Function-local static, created on first call; the code here reaches its value only through
// Global's read and with callbacks.
Global<std::optional<CacheEntry>>& settings_cache() {
  static Global<std::optional<CacheEntry>> cache;
  return cache;
}

constexpr std::chrono::seconds kCacheWindow{5};

// duration_cast truncates, so an entry aged 4.9 s counts as 4 s and is fresh, while one aged
// exactly 5 s is stale.
bool fresh(const CacheEntry& e) {
  const runtime_defaults::ElapsedSince since(e.stored);
  const runtime_defaults::SafeElapsed& elapsed = since;
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed.safe_elapsed()) < kCacheWindow;
}

}  // namespace

// ---- the record ----

Settings Settings::defaults() { return Settings{}; }

// The starting point for both parsers, so keys missing from a file or a JSON body take these
// values: the defaults with auto_discover and auto_start turned off.
Settings Settings::when_missing() {
  Settings s;
  s.auto_discover = false;
  s.auto_start = false;
  return s;
}

// An empty token or relay becomes absent. A hub that normalizes is replaced by its normalized
// form; one that does not is kept as trimmed text (absent if blank), so the invalid text survives
// for the save path.
void Settings::normalize() {
  if (group_token && group_token->empty()) group_token.reset();
  if (hub_url) {
    auto n = settings::normalize_optional_hub_url(hub_url);
    hub_url = n ? *n : trimmed_or_absent(*hub_url);
  }
  if (relay_url && relay_url->empty()) relay_url.reset();
}

// Checks in table order and returns the first failure's message. check_hub_url false lets a hub
// that fails normalization pass, which is how save keeps an invalid stored hub.
std::optional<std::string> Settings::validate_ranges_inner(bool check_hub_url) const {
  struct Check {
    std::string_view label;
    std::uint64_t value, lo, hi;
  };
  const Check checks[] = {
      {"sync_interval_ms/poll_interval_ms", poll_interval_ms, 100, 3'600'000},
      {"max_file_size_mb", max_file_size_mb, 1, 10'240},
      {"listen_port", listen_port, 1024, 65'535},
      {"max_peers", max_peers, 1, 1000},
      {"direct_send_threshold_mb", direct_send_threshold_mb, 1, 100},
      {"sync_max_files", sync_max_files, 0, 10'000},
      {"sync_max_age_days", sync_max_age_days, 0, 3650},
      {"sync_max_size_mb", sync_max_size_mb, 0, 100'000},
      {"broadcast_queue_size", broadcast_queue_size, 1, 10},
  };
  // Both bounds are inclusive. Example: broadcast_queue_size 0 gives "broadcast_queue_size must be
  // 1-10 (got 0)".
  for (const auto& c : checks) {
    if (c.value < c.lo || c.value > c.hi) return range_error(c.label, c.lo, c.hi, c.value);
  }
  if (check_hub_url) return settings::validate_optional_hub_url(hub_url);
  return std::nullopt;
}

// Only keys in kKnown are answered; any other key, and an absent optional among the known ones,
// gives nullopt, so a caller cannot tell those two cases apart.
std::optional<std::string> Settings::get_field(std::string_view key) const {
  static constexpr std::string_view kKnown[] = {
      "listen_port", "auto_discover", "max_peers",          "auto_sync",
      "poll_interval_ms", "theme",    "node_password",      "auto_start",
      "notifications", "max_file_size_mb", "enable_iroh",   "direct_send_threshold_mb",
      "hotkey",        "hub_url",     "group_token",        "relay_url",
      "auto_accept_files", "received_files_dir"};
  if (std::ranges::find(kKnown, key) == std::end(kKnown)) return std::nullopt;
  std::optional<std::string> out;
  // Visits every field but writes only the one whose name equals `key`.
  auto show = [&](std::string_view name, const auto& v) {
    if (name != key) return;
    using T = std::decay_t<decltype(v)>;
    // bool is tested before the integral branch because bool is itself an integral type.
    if constexpr (std::is_same_v<T, bool>) {
      out = v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      out = fmt::format("{}", v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      out = v;
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      out = v;
    }
  };
  for_each_field(*this, show);
  return out;
}

// An explicit non-empty relay wins; otherwise the vendor relay applies only when the hub text
// contains the vendor domain; otherwise there is no relay.
std::optional<std::string> Settings::effective_relay_url() const {
  if (relay_url && !relay_url->empty()) return relay_url;
  if (hub_url && hub_url->find(kVendorDomain) != std::string::npos) {
    return std::string(kVendorRelayUrl);
  }
  return std::nullopt;
}

namespace settings {

std::string default_theme() { return "system"; }
std::string default_hotkey() { return "ctrl+shift+s"; }
std::string default_paste_path_hotkey() { return "ctrl+b"; }
std::string default_hub_url() { return std::string(kVendorHubUrl); }
std::string default_received_files_dir() { return "~/.quillmet/received"; }
std::string default_paste_path_mode() { return "type"; }
std::string vendor_relay_url() { return std::string(kVendorRelayUrl); }

std::expected<std::optional<std::string>, std::string> normalize_optional_hub_url(
    const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  std::string s(trim(*url));
  if (s.empty()) return std::nullopt;
  if (s.starts_with("wss://")) {
    s = "https://" + s.substr(6);
  } else if (s.starts_with("ws://")) {
    s = "http://" + s.substr(5);
  }
  std::string_view rest;
  if (s.starts_with("http://")) {
    rest = std::string_view(s).substr(7);
  } else if (s.starts_with("https://")) {
    rest = std::string_view(s).substr(8);
  } else {
    return std::unexpected("hub_url must start with http:// or https://");
  }
  // The authority ends at the first '/', '?' or '#'; rfind takes the last '@', so any userinfo
  // before it is skipped.
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  auto at = authority.rfind('@');
  auto host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host_port.empty() || host_port.front() == ':') {
    return std::unexpected("hub_url must include a host");
  }
  return s;
}

std::optional<std::string> validate_optional_hub_url(const std::optional<std::string>& url) {
  auto n = normalize_optional_hub_url(url);
  if (!n) return n.error();
  return std::nullopt;
}

std::string to_toml(const Settings& s) {
  TomlWriter w;
  for_each_field(s, w);
  return std::move(w.out);
}

// toml++ reports errors by throwing here, and the message carries the line and column where the
// bad region starts.
std::expected<Settings, std::string> parse_toml(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(fmt::format("TOML parse error at line {}, column {}: {}",
                                       e.source().begin.line, e.source().begin.column,
                                       e.description()));
  }
  // Starting from when_missing rather than defaults means a file missing those two keys leaves
  // discovery and auto-start off.
  Settings s = Settings::when_missing();
  TomlReader r{root, std::nullopt};
  for_each_field(s, r);
  if (r.error) return std::unexpected(std::move(*r.error));
  return s;
}

nlohmann::ordered_json to_json(const Settings& s) {
  JsonWriter w;
  for_each_field(s, w);
  return std::move(w.out);
}

// A non-object fails before any key is read, e.g. an array gives "invalid type: array, expected
// struct Settings".
std::expected<Settings, std::string> from_json(const nlohmann::json& j) {
  if (!j.is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct Settings", json_type_name(j)));
  }
  Settings s = Settings::when_missing();
  JsonReader r{j, std::nullopt};
  for_each_field(s, r);
  if (r.error) return std::unexpected(std::move(*r.error));
  return s;
}

// Hashes the trimmed token, so the same token with surrounding spaces gives the same placeholder:
// the prefix, the first 8 hex digits of the hash, then ']'.
std::string redact_group_token(std::string_view token) {
  return fmt::format("{}{}]", kRedactedPrefix, sha256_hex(trim(token)).substr(0, 8));
}

// Accepts the bare "[redacted]" form as well as the prefixed form with any text before the closing
// ']'.
bool is_redacted_group_token(std::string_view token) {
  auto t = trim(token);
  return t == "[redacted]" || (t.starts_with(kRedactedPrefix) && t.ends_with("]"));
}

// ---- cache ----

std::optional<Settings> get_cached_settings() {
  // Returns a copy, so callers can change the result without touching the cached record.
  return settings_cache().read([](const std::optional<CacheEntry>& e) -> std::optional<Settings> {
    if (!e || !fresh(*e)) return std::nullopt;
    return e->settings;
  });
}

void set_cached_settings(const Settings& s) { cache_settings(s, false); }

// The fallback flag only mattered to a token-change observer, which nothing installs; it is
// kept so callers state why they store.
void cache_settings(const Settings& s, bool /*fallback*/) {
  // Every cache write also reinitializes diagnostic telemetry from the record's flag, including
  // when defaults are cached after a failed load.
  logging::init_diagnostic_telemetry(s.diagnostic_telemetry);
  CacheEntry entry{s, runtime_defaults::monotonic_now()};
  // Replaces any previous entry and restarts its five-second window.
  settings_cache().with([&](std::optional<CacheEntry>& e) { e = std::move(entry); });
}

void reset_cache_for_test() { settings_cache().reset_for_test(); }

// ---- load and save ----

std::expected<Settings, SettingsError> load_app_settings() {
  // A fresh cache hit skips the store, so a file changed by other means is not seen until the
  // entry is five seconds old.
  if (auto cached = get_cached_settings()) return std::move(*cached);
  auto store = quillmet::settings::SettingsStore::open();
  if (!store) return std::unexpected(fmt::format("Failed to create settings store: {}", store.error().text()));
  auto loaded = store->load();
  if (!loaded) return std::unexpected(fmt::format("Failed to load settings: {}", loaded.error().text()));
  Settings s = std::move(*loaded);
  s.normalize();
  set_cached_settings(s);
  return s;
}

// Never fails: on a load error it caches and returns defaults, so for the next five seconds
// callers get those defaults without a new load attempt.
Settings load_settings_cached() {
  if (auto cached = get_cached_settings()) return std::move(*cached);
  if (auto loaded = load_app_settings()) return std::move(*loaded);
  Settings s = Settings::defaults();
  cache_settings(s, true);
  return s;
}

std::expected<void, SettingsError> save_app_settings(const Settings& s) {
  return save_app_settings_with_relay_policy(s, false);
}

std::expected<void, SettingsError> save_app_settings_with_relay_policy(const Settings& s,
                                                                       bool take_relay_from_caller) {
  auto store = quillmet::settings::SettingsStore::open();
  if (!store) return std::unexpected(fmt::format("Failed to create settings store: {}", store.error().text()));
  // Normalized before the stored values are laid over it, so stored values arrive as the store
  // returned them, apart from the hub handling below.
  Settings n = s;
  n.normalize();
  bool preserving_invalid_hub = false;
  // The stored token and hub win: the token changes only through its own operation, and a
  // record that went through the API carries a placeholder in place of the token.
  if (auto stored = store->load()) {
    // The caller's token survives only when the store holds none.
    if (stored->group_token) n.group_token = stored->group_token;
    if (stored->hub_url) {
      // A stored hub that fails normalization is kept as trimmed text, and the range check below
      // skips the hub test; otherwise saving any unrelated setting would fail.
      if (auto hub = normalize_optional_hub_url(stored->hub_url)) {
        n.hub_url = *hub;
      } else {
        n.hub_url = trimmed_or_absent(*stored->hub_url);
        preserving_invalid_hub = true;
      }
    }
    // The stored relay wins unless take_relay_from_caller is set; when the store holds no relay,
    // the caller's stays.
    if (!take_relay_from_caller && stored->relay_url) n.relay_url = stored->relay_url;
  }
  // Validation runs on the merged record, so it checks exactly what would be written.
  if (auto bad = n.validate_ranges_inner(!preserving_invalid_hub)) {
    kLog.warn("Rejecting invalid settings: {}", *bad);
    return std::unexpected(std::move(*bad));
  }
  if (preserving_invalid_hub) {
    kLog.warn(
        "Preserving invalid hub_url from disk unchanged while saving unrelated settings; edit hub_url to "
        "include http:// or https://");
  }
  // The cache is refreshed only after a successful save; a failure leaves the earlier cached copy
  // in place.
  if (auto saved = store->save(n); !saved) {
    return std::unexpected(fmt::format("Failed to save settings: {}", saved.error().text()));
  }
  set_cached_settings(n);
  return {};
}

// Telemetry is initialized on both paths; on failure the caller gets defaults together with a
// warning that quotes the load error.
std::pair<Settings, std::optional<std::string>> settings_or_default_with_warning(
    const std::expected<Settings, SettingsError>& loaded) {
  if (loaded) {
    logging::init_diagnostic_telemetry(loaded->diagnostic_telemetry);
    return {*loaded, std::nullopt};
  }
  Settings s = Settings::defaults();
  logging::init_diagnostic_telemetry(s.diagnostic_telemetry);
  return {std::move(s),
          fmt::format("Warning: failed to load settings ({}); using defaults — hub/group configuration not loaded",
                      loaded.error())};
}

std::expected<Settings, SettingsError> load_effective_settings_for_api() {
  auto loaded = load_app_settings();
  if (!loaded) return loaded;
  // Only the returned copy is redacted; the cache keeps the real token, and save_app_settings puts
  // a stored token back over any placeholder sent in.
  if (loaded->group_token) loaded->group_token = redact_group_token(*loaded->group_token);
  return loaded;
}

}  // namespace settings
}  // namespace quillmet::p2p::control
