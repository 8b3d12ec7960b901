#pragma once
// The configuration directory and settings.toml in it: one-time move of the older gui.toml,
// defaults for a missing file, a corrupt file moved aside as settings.toml.bak, and writes
// skipped when the text would not change.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <toml++/toml.h>

#include "p2p/control/settings.hpp"

namespace quillmet::settings {

enum class StoreErrorKind { ConfigDir, CreateDir, Stat, Read, Serialize, Write, Parse };

// Context texts, shown alone when the error is printed plainly.
inline constexpr const char* kNoConfigDir = "Failed to get OS config directory";
inline constexpr const char* kCreateDirFailed = "Failed to create config directory";
inline constexpr const char* kReadFailed = "Failed to read settings file";
inline constexpr const char* kSerializeFailed = "Failed to serialize settings";
inline constexpr const char* kWriteFailed = "Failed to write settings file";
// "Failed to stat settings file {:?}" carries the quoted path.

struct StoreError {
  StoreErrorKind kind{};
  std::string context;
  std::optional<std::string> cause;

  const std::string& text() const { return context; }
  // "context: cause", or the context alone.
  std::string chain() const;
};

namespace defaults {

// QUILLMET_CONFIG_DIR unchanged when set (even empty), else the user's configuration
// directory joined with "quillmet". Creates nothing.
std::expected<std::filesystem::path, StoreError> config_dir();
std::expected<std::filesystem::path, StoreError> peers_file_path();

}  // namespace defaults

class SettingsStore {
 public:
  // Resolves and creates the configuration directory and moves gui.toml into place once.
  static std::expected<SettingsStore, StoreError> open();
  // A store over an explicit settings.toml path; nothing is created or moved.
  static SettingsStore at(std::filesystem::path file) { return SettingsStore(std::move(file)); }

  const std::filesystem::path& file_path() const { return path_; }

  std::expected<p2p::control::Settings, StoreError> load() const;
  std::expected<void, StoreError> save(const p2p::control::Settings& s) const;

 private:
  explicit SettingsStore(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// A node id given as a non-negative integer or as hexadecimal text (no "0x").
std::expected<std::uint64_t, std::string> deserialize_hex_u64(const toml::node& value);
// The same for a key that may be missing (nullptr: absent).
std::expected<std::optional<std::uint64_t>, std::string> deserialize_opt_hex_u64(
    const toml::node* value);

}  // namespace quillmet::settings
