/*
 * Picks the default paste chord from release files under a root: an etc/arch-release file, or an
 * os-release ID or ID_LIKE line containing "arch", selects "ctrl_shift_v"; anything else,
 * including missing files, selects "ctrl_v".
 */
#include "gui/paste_shortcut.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string_view>

namespace quillmet::gui::paste_shortcut {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// True when an ID or ID_LIKE line of os-release names arch.
bool os_release_names_arch(const std::filesystem::path& file) {
  // A missing or unreadable file yields no lines, so the result is false.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view v(line);
    std::string_view key;
    if (v.starts_with("ID=")) {
      key = "ID=";
    } else if (v.starts_with("ID_LIKE=")) {
      key = "ID_LIKE=";
    } else {
      continue;
    }
    // A case-insensitive substring test on the raw value, quotes included: ID="Arch" matches, and
    // so does any value merely containing "arch".
    if (lower(v.substr(key.size())).find("arch") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string default_paste_shortcut_under(const std::filesystem::path& root) {
  std::error_code ec;
  // An error from exists sets ec and counts as absent, so os-release is still read.
  bool arch = std::filesystem::exists(root / "etc/arch-release", ec) ||
              os_release_names_arch(root / "etc/os-release");
  return arch ? "ctrl_shift_v" : "ctrl_v";
}

std::string default_paste_shortcut() { return default_paste_shortcut_under("/"); }

}  // namespace quillmet::gui::paste_shortcut
