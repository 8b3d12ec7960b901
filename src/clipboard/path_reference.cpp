/*
 * Recognises clipboard text that is nothing but a path to a file in the sync folder, whether
 * written with ~, $HOME, a POSIX root or a drive letter.
 */
#include "clipboard/path_reference.hpp"

#include <algorithm>
#include <string>

#include "common/text.hpp"
#include "validation/validation.hpp"

namespace quillmet::clipboard::path_reference {

bool is_group_path_reference(std::string_view input) {
  auto t = text::trim(input);
  if (t.empty()) return false;
  if (t.find('\n') != std::string_view::npos || t.find('\r') != std::string_view::npos) return false;
  std::string s(t);
  // Backslashes become slashes first. Example: "C:\Users\a\.quillmet\sync\x.png" is checked as
  // "C:/Users/a/.quillmet/sync/x.png", which leaves rest = "x.png".
  std::replace(s.begin(), s.end(), '\\', '/');
  constexpr std::string_view kSync = "/.quillmet/sync/";
  std::string_view rest;
  std::string_view v = s;
  if (v.starts_with("~/.quillmet/sync/")) {
    rest = v.substr(std::string_view("~/.quillmet/sync/").size());
  } else if (v.starts_with("$HOME/.quillmet/sync/")) {
    rest = v.substr(std::string_view("$HOME/.quillmet/sync/").size());
  } else if (v.starts_with("/") ||
             (v.size() >= 3 && ((v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z')) && v.substr(1, 2) == ":/")) {
    auto at = v.find(kSync);
    if (at == std::string_view::npos) return false;
    rest = v.substr(at + kSync.size());
  } else {
    return false;
  }
  if (rest.empty() || text::contains_space(rest)) return false;
  // The name is accepted only when safe_received_basename returns it unchanged.
  return validation::safe_received_basename(rest) == rest;
}

}  // namespace quillmet::clipboard::path_reference
