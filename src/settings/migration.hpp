#pragma once
// The settings file was once called gui.toml; it is moved to settings.toml once.

#include <filesystem>

namespace quillmet::settings::migration {

// Renames gui.toml to settings.toml in `dir` when only the older file exists. A failed move
// is logged and otherwise ignored.
void migrate_gui_toml(const std::filesystem::path& dir);

}  // namespace quillmet::settings::migration
