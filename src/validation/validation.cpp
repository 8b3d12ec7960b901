#include "validation/validation.hpp"

#include <algorithm>
#include <cctype>

#include "common/text.hpp"

namespace quillmet::validation {
namespace {

bool is_device_name(std::string_view stem) {
  auto upper = text::ascii_upper(stem);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

}  // namespace

std::string safe_received_basename(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? name : name.substr(cut + 1);
  base = text::trim(base);
  if (base.empty() || base == "." || base == "..") return "received.bin";
  std::string out(base);
  for (char& c : out) {
    switch (c) {
      case '\0': case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  if (std::all_of(out.begin(), out.end(), [](char c) { return c == '.'; })) return "received.bin";
  std::string_view stem = out;
  stem = stem.substr(0, stem.find('.'));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  if (is_device_name(stem)) return "_" + out;
  return out;
}

}  // namespace quillmet::validation
