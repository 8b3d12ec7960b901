/*
 * Byte-level helpers over UTF-8 text: white-space detection by matching encoded byte patterns,
 * ASCII-only case mapping, trimming and lossy repair. space_at recognises a white-space scalar
 * starting at an index, space_before steps back up to three bytes to find one ending at an index,
 * and trim uses both to shrink the view from each end. utf8_lossy checks each candidate sequence
 * with is_valid_utf8 from content.hpp.
 */
#include "common/text.hpp"

#include <algorithm>

#include "content.hpp"

namespace quillmet::text {
namespace {

// Length of the white-space scalar starting at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Reads bytes after s[i], giving 0 past the end so that a sequence cut short at the tail cannot
  // match.
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of a white-space scalar ending at s[end-1], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Tries lengths 1, 2 and 3 in turn, and stops at the start of the string.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    std::size_t start = end - len;
    // A continuation byte (10xxxxxx) cannot begin a scalar, so a candidate start there is skipped;
    // requiring space_at to return exactly len makes the match end at end.
    if (len > 1 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;
    if (space_at(s, start) == len) return len;
  }
  return 0;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
  return out;
}

std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    auto n = space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  // Stopping at b keeps the backward scan from crossing the leading trim, so all-space input gives
  // an empty view.
  while (e > b) {
    auto n = space_before(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::size_t space_len_at(std::string_view s, std::size_t i) { return i < s.size() ? space_at(s, i) : 0; }

bool contains_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (space_at(s, i) > 0) return true;
  return false;
}

bool contains_ignore_ascii_case(std::string_view haystack, std::string_view needle) {
  return ascii_lower(haystack).find(ascii_lower(needle)) != std::string::npos;
}

std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                   : (c >= 0xF0 && c <= 0xF4)   ? 4 : 0;
    // A bad lead byte, a truncated tail or an invalid sequence replaces one byte and rescans from
    // the next, so 0xC3 followed by 'a' gives the replacement bytes and then 'a'.
    if (len > 0 && i + len <= in.size() && is_valid_utf8(in.substr(i, len))) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += 1;
    }
  }
  return out;
}

}  // namespace quillmet::text
