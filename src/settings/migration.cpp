/*
 * Renames gui.toml to settings.toml in the given directory at most once, logging the outcome and
 * never reporting a failure to the caller.
 */
#include "settings/migration.hpp"

#include "logging/log.hpp"

namespace quillmet::settings::migration {
namespace {
constexpr logging::Target kLog{"quillmet::settings::migration"};
}

void migrate_gui_toml(const std::filesystem::path& dir) {
  auto old_file = dir / "gui.toml";
  auto new_file = dir / "settings.toml";
  std::error_code ec;
  // A failed existence check counts as absent: an unchecked old file means no move, while an
  // unchecked new file does not block the rename.
  if (!std::filesystem::exists(old_file, ec) || std::filesystem::exists(new_file, ec)) return;
  std::filesystem::rename(old_file, new_file, ec);
  if (ec) {
    kLog.warn("Failed to migrate gui.toml → settings.toml: {}", ec.message());
  } else {
    kLog.info("Migrated gui.toml → settings.toml");
  }
}

}  // namespace quillmet::settings::migration
