/*
 * Finds the home directory from HOME, else from the password entry of the real user id, then joins
 * ".quillmet" to it, or to "." when neither gives one.
 */
#include "logging/data_folder.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace quillmet::logging::detail {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  // No HOME: fall back to the password database, as login shells do.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir) {
    return std::filesystem::path(out->pw_dir);
  }
  return std::nullopt;
}

std::filesystem::path home_dir_or_dot() { return home_dir().value_or("."); }

std::filesystem::path data_folder() { return home_dir_or_dot() / ".quillmet"; }

}  // namespace quillmet::logging::detail
