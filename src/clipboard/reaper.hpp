#pragma once
// Waits for a clipboard tool on a thread of its own, so it is reaped whenever it quits.

#include <string_view>

#include "utils/process.hpp"

namespace quillmet::clipboard {

void reap_in_background(utils::Child child, std::string_view log_target);

}  // namespace quillmet::clipboard
