/*
 * Finds the configuration directory from QUILLMET_CONFIG_DIR, XDG_CONFIG_HOME or the home
 * directory, and reads and writes settings.toml in it. open resolves and creates that directory
 * and runs the gui.toml move before building the store; at skips both. load returns defaults for a
 * missing file, and also for a corrupt one after moving it aside. save writes only when the text
 * would change. The hex readers accept a node id given either as an integer or as hex text.
 */
#include "settings/store.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "common/fs.hpp"
#include "content.hpp"
#include "logging/log.hpp"
#include "settings/migration.hpp"

namespace quillmet::settings {
namespace {

constexpr logging::Target kLog{"quillmet::settings::store"};

StoreError store_error(StoreErrorKind kind, std::string context, std::optional<std::string> cause = {}) {
  return StoreError{kind, std::move(context), std::move(cause)};
}

std::optional<std::filesystem::path> home_dir() {
  // A non-empty HOME wins; otherwise the home directory comes from the password database entry of
  // the current user id.
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may report no limit (zero or negative), in which case a 16384-byte buffer is used.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // The lookup counts only when it succeeds, finds an entry, and that entry's home directory is a
  // non-empty string.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> user_config_dir() {
  // Only an absolute XDG_CONFIG_HOME, one starting with '/', is used; a relative or empty value
  // falls back to ~/.config.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    return std::filesystem::path(xdg);
  }
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

}  // namespace

std::string StoreError::chain() const {
  if (!cause) return context;
  return context + ": " + *cause;
}

namespace defaults {

std::expected<std::filesystem::path, StoreError> config_dir() {
  // The variable is taken only if it is valid UTF-8; otherwise resolution falls through to the
  // user configuration directory.
  if (const char* env = std::getenv("QUILLMET_CONFIG_DIR"); env && is_valid_utf8(env)) {
    return std::filesystem::path(env);
  }
  if (auto dir = user_config_dir()) return *dir / "quillmet";
  return std::unexpected(store_error(StoreErrorKind::ConfigDir, kNoConfigDir));
}

std::expected<std::filesystem::path, StoreError> peers_file_path() {
  auto dir = config_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "peers.toml";
}

}  // namespace defaults

std::expected<SettingsStore, StoreError> SettingsStore::open() {
  auto dir = defaults::config_dir();
  if (!dir) return std::unexpected(dir.error());
  // An empty directory means the working directory, which exists.
  if (!dir->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::unexpected(store_error(StoreErrorKind::CreateDir, kCreateDirFailed, ec.message()));
  }
  migration::migrate_gui_toml(*dir);
  return SettingsStore(*dir / "settings.toml");
}

std::expected<p2p::control::Settings, StoreError> SettingsStore::load() const {
  std::error_code ec;
  (void)std::filesystem::status(path_, ec);
  // A missing file is not an error: the first run simply starts from defaults without creating the
  // file.
  if (ec == std::errc::no_such_file_or_directory) {
    kLog.debug("Config file not found, using defaults");
    return p2p::control::Settings::defaults();
  }
  if (ec) {
    return std::unexpected(store_error(
        StoreErrorKind::Stat, fmt::format("Failed to stat settings file {}", debug_text::quote_path(path_)),
        ec.message()));
  }
  auto text = fs::read_text(path_);
  if (!text) return std::unexpected(store_error(StoreErrorKind::Read, kReadFailed, text.error().message()));
  // Bytes that are not text are a read failure, not corruption: the file stays in place.
  if (!is_valid_utf8(*text)) {
    return std::unexpected(store_error(StoreErrorKind::Read, kReadFailed, "stream did not contain valid UTF-8"));
  }
  auto parsed = p2p::control::settings::parse_toml(*text);
  if (parsed) {
    kLog.debug("Loaded settings from {}", debug_text::quote_path(path_));
    return std::move(*parsed);
  }
  kLog.warn("Settings file corrupted: {}. Backing up and using defaults.", parsed.error());
  // replace_extension swaps the last extension, so settings.toml becomes settings.toml.bak.
  auto backup = path_;
  backup.replace_extension(".toml.bak");
  // If this rename fails, the corrupt file stays in place and the next load finds it and tries
  // again; defaults are returned either way.
  std::filesystem::rename(path_, backup, ec);
  if (ec) {
    // The error report to the diagnostics service is sent by its reporter once that exists;
    // the log line carries the same message.
    kLog.error("Failed to backup corrupted settings: {}", ec.message());
  }
  return p2p::control::Settings::defaults();
}

std::expected<void, StoreError> SettingsStore::save(const p2p::control::Settings& s) const {
  std::string text = p2p::control::settings::to_toml(s);
  // The current file is read and compared as text; if the read fails, the write simply goes ahead.
  if (auto current = fs::read_text(path_); current && *current == text) {
    kLog.debug("Settings unchanged, skipping write to {}", debug_text::quote_path(path_));
    return {};
  }
  // The file holds the group token and the node password: owner-only, and written whole
  // through a temporary file so a failed write keeps the old settings.
  auto written = fs::write_atomic(path_, std::string_view(text), {.mode = 0600, .create_parents = false});
  if (!written) return std::unexpected(store_error(StoreErrorKind::Write, kWriteFailed, written.error().message()));
  kLog.info("Saved settings to {}", debug_text::quote_path(path_));
  return {};
}

std::expected<std::uint64_t, std::string> deserialize_hex_u64(const toml::node& value) {
  // A TOML integer must be non-negative and is taken as decimal; only string values are read as
  // hex.
  if (const auto* i = value.as_integer()) {
    if (i->get() < 0) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", i->get()));
    return static_cast<std::uint64_t>(i->get());
  }
  const auto* s = value.as_string();
  if (!s) return std::unexpected("data did not match any variant of untagged enum HexOrInt");
  const std::string& raw = s->get();
  std::string_view t(raw);
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto b = t.find_first_not_of(kSpace);
  // Surrounding whitespace is trimmed, so " 1A " parses like "1A"; all-whitespace text ends up
  // empty and is rejected.
  t = b == std::string_view::npos ? std::string_view{} : t.substr(b, t.find_last_not_of(kSpace) - b + 1);
  auto bad = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid hex u64 '{}': {}", raw, why));
  };
  if (t.empty()) return bad("cannot parse integer from empty string");
  std::uint64_t v = 0;
  // Digits of either case are accepted and any other character fails, so a "0x" prefix is rejected
  // at the 'x'. For example, "ff" gives 255.
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return bad("invalid digit found in string");
    }
    // A value above UINT64_MAX >> 4 would lose its top bits when shifted, so sixteen hex digits
    // can fit but a seventeenth significant digit fails.
    if (v > (UINT64_MAX >> 4)) return bad("number too large to fit in target type");
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

std::expected<std::optional<std::uint64_t>, std::string> deserialize_opt_hex_u64(const toml::node* value) {
  // A missing key is a success with no value, not an error.
  if (!value) return std::nullopt;
  auto v = deserialize_hex_u64(*value);
  if (!v) return std::unexpected(v.error());
  return *v;
}

}  // namespace quillmet::settings
