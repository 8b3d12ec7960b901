#pragma once
// The program's data folder (home directory, or "." without one, joined with ".quillmet"),
// for the few early modules that must not wait for the paths module: the log file, the
// heartbeat files and the node id. Creates nothing.

#include <filesystem>
#include <optional>

namespace quillmet::logging::detail {

// HOME, else the password database's home; none when neither gives one.
std::optional<std::filesystem::path> home_dir();
std::filesystem::path home_dir_or_dot();
std::filesystem::path data_folder();

}  // namespace quillmet::logging::detail
