#pragma once
// Checks between outside text and a command line or a file-system path.

#include <string>
#include <string_view>

namespace quillmet::validation {

// A sender's file name reduced to one safe base name; never empty, never fails.
std::string safe_received_basename(std::string_view name);

}  // namespace quillmet::validation
