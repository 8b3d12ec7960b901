/*
 * Renders strings and durations as debug text: quote wraps a string in double quotes, escaping per
 * UTF-8 scalar, and duration picks the largest of s, ms, µs and ns, dropping trailing zeros from
 * the fraction.
 */
#include "common/debug_text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "content.hpp"

namespace quillmet::debug_text {
namespace {

// Decodes one UTF-8 scalar at s[i]; returns its length, 0 when ill-formed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte fixes the length; C0, C1, F5 and above, and stray continuation bytes get 0.
  // Example: C3 A9 gives len 2, then 0x03 shifted left six and joined with 0x29, which is U+00E9.
  std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                   : (c >= 0xF0 && c <= 0xF4)   ? 4 : 0;
  if (len == 0 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) return 0;
  if (len == 1) {
    out = c;
  } else {
    out = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) out = (out << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return len;
}

void append_escaped(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = decode(s, i, cp);
    if (len == 0) {
      // An ill-formed byte is shown as \xNN and skipped alone, so decoding resumes at the very
      // next byte.
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
}

std::string decimal(std::uint64_t integer, std::uint64_t frac, std::uint64_t divisor,
                    std::string_view unit) {
  std::string out = std::to_string(integer);
  if (frac > 0) {
    out += '.';
    // Emits one fraction digit per power of ten and stops once the remainder is zero, so
    // 1.500000000 seconds prints as 1.5s.
    while (frac > 0 && divisor > 0) {
      out += static_cast<char>('0' + frac / divisor);
      frac %= divisor;
      divisor /= 10;
    }
  }
  out += unit;
  return out;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  append_escaped(out, s);
  out += '"';
  return out;
}

std::string quote_path(const std::filesystem::path& p) { return quote(p.native()); }

std::string duration(std::chrono::nanoseconds d) {
  // Negative durations print as 0ns.
  if (d.count() < 0) d = std::chrono::nanoseconds::zero();
  auto total = static_cast<std::uint64_t>(d.count());
  std::uint64_t secs = total / 1'000'000'000;
  std::uint64_t nanos = total % 1'000'000'000;
  if (secs > 0) return decimal(secs, nanos, 100'000'000, "s");
  if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 100'000, "ms");
  if (nanos >= 1'000) return decimal(nanos / 1'000, nanos % 1'000, 100, "\u00b5s");
  return decimal(nanos, 0, 1, "ns");
}

}  // namespace quillmet::debug_text
