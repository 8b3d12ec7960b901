#pragma once
// Small text helpers shared by parsers of outside input.

#include <string>
#include <string_view>

namespace quillmet::text {

// Strips Unicode white space (the White_Space property, UTF-8 encoded) from both ends.
std::string_view trim_unicode_ws(std::string_view s);

// ASCII A-Z to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace quillmet::text
