#pragma once
#include <string_view>

namespace quillmet::clipboard::path_reference {

// True when the text is nothing but a path to one file directly in the sync folder: such a
// clipboard text came from our own paste and must not be broadcast as new content.
bool is_group_path_reference(std::string_view text);

}  // namespace quillmet::clipboard::path_reference
