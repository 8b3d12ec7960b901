#pragma once
// Small text helpers with the exact semantics stored formats rely on: only A-Z/a-z change
// case, and trimming removes Unicode white space.

#include <string>
#include <string_view>

namespace quillmet::text {

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Trims Unicode white space (ASCII blanks, NEL, NBSP, the U+2000 block, line/paragraph
// separators, ideographic space …) from both ends.
std::string_view trim(std::string_view s);
// Length of the white-space scalar that starts at s[i], 0 when none does.
std::size_t space_len_at(std::string_view s, std::size_t i);
bool contains_space(std::string_view s);
bool contains_ignore_ascii_case(std::string_view haystack, std::string_view needle);
// Every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quillmet::text
