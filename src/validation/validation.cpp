/*
 * Checks remote specifications before they reach the SSH copy tools, and reduces a received file
 * name to one base name. validate_remote splits off a path at the first colon and passes the rest
 * to validate_host. validate_host refuses shell metacharacters, then splits at '@' and checks the
 * user and host names through all_chars. all_chars walks UTF-8 scalars with decode and accepts
 * letters and digits of any script plus a few ASCII extras. safe_received_basename is independent
 * of the others: it only rewrites, and never fails.
 */
#include "validation/validation.hpp"

#include <algorithm>
#include <cwctype>

#include <locale.h>

#include <fmt/format.h>

#include "common/text.hpp"

namespace quillmet::validation {
namespace {

// Host characters refused before any split at '@': shell metacharacters, quotes, brackets, '~',
// CR, LF and space.
constexpr std::string_view kHostMeta = "$`|;&(){}[]<>!#*?~\"'\\\n\r ";
// Differs from the host set by allowing space, '[', ']' and '~', so remote paths may contain
// spaces, brackets and a tilde.
constexpr std::string_view kPathMeta = "$`|;&(){}<>!#*?\"'\\\n\r";

// Decodes the UTF-8 scalar at s[i]; 0 length for an ill-formed sequence.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. 0xC3 has top bits 110, so len is 2; a lone continuation byte
  // such as 0x80, or a lead byte of 0xF8 and above, gets 0.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of the string counts as ill-formed.
  if (len == 0 || i + len > s.size()) return 0;
  // Keeps only the payload bits of the lead byte. For 0xC3 0xA9: 0xC3 & 0x1F = 0x03, then (0x03 <<
  // 6) | 0x29 = 0xE9.
  cp = len == 1 ? c : c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

// Unicode letters and numbers, as the C.UTF-8 character classes know them.
bool is_unicode_alnum(char32_t cp) {
  // Created once per process. If C.UTF-8 is unavailable the handle stays null, and every non-ASCII
  // code point is refused.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
  return loc != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

// True for an empty string, so callers test for emptiness first. Characters in extra count only
// when they are ASCII.
bool all_chars(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    auto len = decode(s, i, cp);
    // One ill-formed sequence rejects the whole string.
    if (len == 0) return false;
    if (!(is_unicode_alnum(cp) || (cp < 0x80 && extra.find(static_cast<char>(cp)) != std::string_view::npos)))
      return false;
    i += len;
  }
  return true;
}

std::string shown(char c) { return std::string(1, c); }

// Matches the Windows reserved device names. COM and LPT match only with a digit from 1 to 9.
bool is_device_name(std::string_view stem) {
  auto upper = text::ascii_upper(stem);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

}  // namespace

std::expected<void, TransportError> validate_hostname(std::string_view name) {
  if (name.empty()) return std::unexpected(transport_error::invalid_host("Empty hostname"));
  // Letters from any script pass, for example "bücher"; an underscore does not.
  if (!all_chars(name, "-."))
    return std::unexpected(transport_error::invalid_host(fmt::format("Invalid hostname: {}", name)));
  // A leading '-' is refused so the name cannot be taken for a command-line option.
  if (name.front() == '-' || name.front() == '.' || name.back() == '-' || name.back() == '.')
    return std::unexpected(transport_error::invalid_host(fmt::format("Invalid hostname format: {}", name)));
  return {};
}

std::expected<void, TransportError> validate_host(std::string_view host) {
  if (host.empty()) return std::unexpected(transport_error::invalid_host("Empty host"));
  if (host.size() > 253)
    return std::unexpected(transport_error::invalid_host(fmt::format("Host too long: {} > {}", host.size(), 253)));
  // Runs over the whole host, user part included, so these characters are refused on either side
  // of '@'.
  for (char m : kHostMeta)
    if (host.find(m) != std::string_view::npos)
      return std::unexpected(transport_error::invalid_host(fmt::format("Invalid character in host: '{}'", shown(m))));
  // Only the first '@' splits. In "a@b@c" the hostname is "b@c", which then fails the character
  // check.
  auto at = host.find('@');
  if (at == std::string_view::npos) return validate_hostname(host);
  auto user = host.substr(0, at);
  if (user.empty()) return std::unexpected(transport_error::invalid_host("Empty username"));
  if (!all_chars(user, "-._"))
    return std::unexpected(transport_error::invalid_host(fmt::format("Invalid username: {}", user)));
  return validate_hostname(host.substr(at + 1));
}

std::expected<void, TransportError> validate_remote(std::string_view remote) {
  // Splits at the first colon, so "me@box:/tmp/x" gives host "me@box" and path "/tmp/x".
  auto colon = remote.find(':');
  if (colon == std::string_view::npos) return validate_host(remote);
  if (auto h = validate_host(remote.substr(0, colon)); !h) return h;
  auto path = remote.substr(colon + 1);
  // "box:" with nothing after the colon is accepted.
  if (path.empty()) return {};
  if (path.size() > 4096)
    return std::unexpected(transport_error::invalid_path(fmt::format("Path too long: {} > {}", path.size(), 4096)));
  // Any "..", even inside a name such as "a..b", is refused.
  if (path.find("..") != std::string_view::npos)
    return std::unexpected(transport_error::invalid_path("Path traversal not allowed"));
  for (char m : kPathMeta)
    if (path.find(m) != std::string_view::npos)
      return std::unexpected(transport_error::invalid_path(fmt::format("Invalid character in path: '{}'", shown(m))));
  return {};
}

std::string safe_received_basename(std::string_view name) {
  // Keeps only what follows the last '/' or '\\'. "../../etc/x" becomes "x", and "C:\\d\\y"
  // becomes "y".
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
  // Dots alone, such as "...", also get the default, since only "." and ".." were caught above.
  if (std::all_of(out.begin(), out.end(), [](char c) { return c == '.'; })) return "received.bin";
  std::string_view stem = out;
  // The stem runs up to the first dot and loses trailing spaces and dots. "con .txt" gives stem
  // "con" and the result "_con .txt".
  stem = stem.substr(0, stem.find('.'));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  if (is_device_name(stem)) return "_" + out;
  return out;
}

}  // namespace quillmet::validation
