#pragma once
// The key chord the paste automation sends. Temporary minimal form: only the default that the
// settings record needs; the paste automation itself comes with the hotkey subsystem.

#include <filesystem>
#include <string>

namespace quillmet::gui::paste_shortcut {

// "ctrl_shift_v" on Arch-family systems, else "ctrl_v". Reads the release files each call.
std::string default_paste_shortcut();
// The same decision with "/etc" looked up under `root` (tests).
std::string default_paste_shortcut_under(const std::filesystem::path& root);

}  // namespace quillmet::gui::paste_shortcut
