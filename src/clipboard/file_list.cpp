#include "clipboard/file_list.hpp"

#include <sys/stat.h>

#include "clipboard/clipboard_size_policy.hpp"
#include "logging/log.hpp"
#include "utils/utils.hpp"

namespace quillmet::clipboard {
namespace {

constexpr logging::Target kLog{"quillmet::clipboard"};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the UTF-8 character starting at s[i] (the text is already valid UTF-8).
std::size_t char_len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return std::min(n, s.size() - i);
}

// Two ASCII characters as an unsigned 8-bit hex number; "+" and one digit count too.
int parse_hex_byte(std::string_view two) {
  // Example: "41" gives 4*16+1 = 65, "+7" gives 7, and "4g" or a lone "4" gives -1.
  if (two.size() != 2) return -1;
  if (two[0] == '+') return hex_digit(two[1]);
  int hi = hex_digit(two[0]), lo = hex_digit(two[1]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = char_len(s, i);
    if (s[i] != '%') {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    i += 1;
    // Take up to two characters after the "%"; they are not looked at again.
    std::size_t start = i;
    for (int k = 0; k < 2 && i < s.size(); ++k) i += char_len(s, i);
    auto taken = s.substr(start, i - start);
    // A multi-byte character after the '%' is taken whole. When the taken text does not parse, the
    // '%' and that text are copied unchanged: "%zz" stays "%zz" and a trailing "%4" stays "%4",
    // while "%41" becomes "A".
    int v = parse_hex_byte(taken);
    if (v >= 0) {
      out.push_back(static_cast<char>(v));
    } else {
      out.push_back('%');
      out.append(taken);
    }
  }
  return out;
}

// stat follows symbolic links, so a link whose target is gone counts as missing and is dropped.
bool exists_following_links(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

std::string file_name_of(const std::filesystem::path& p) {
  auto name = p.filename().native();
  // Empty names, dot entries and names that are not valid UTF-8 become "unknown", so the item's
  // name is never empty.
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return "unknown";
  return name;
}

std::uint64_t warn_digest(const std::filesystem::path& p, std::uint64_t size) {
  std::string msg = p.native();
  // The size is appended as eight little-endian bytes, so the same path at a new size gives a new
  // digest and warns again.
  for (int k = 0; k < 8; ++k) msg.push_back(static_cast<char>((size >> (8 * k)) & 0xFF));
  return content::hash_bytes(msg);
}

}  // namespace

std::vector<std::filesystem::path> parse_file_uris(std::string_view text) {
  std::vector<std::filesystem::path> paths;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // A trailing CR is dropped so CRLF lists parse like LF lists. Blank lines and '#' comments are
    // skipped.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view kScheme = "file://";
    if (!line.starts_with(kScheme)) continue;
    std::filesystem::path p(utils::utf8_lossy(percent_decode(line.substr(kScheme.size()))));
    if (exists_following_links(p)) paths.push_back(std::move(p));
  }
  return paths;
}

FilesOutcome content_from_files(const std::vector<std::filesystem::path>& paths, std::string_view label) {
  // No paths gives the default Fallback outcome, so the backend goes on to read text.
  if (paths.empty()) return {};
  // Several files are refused as a whole rather than synced in part.
  if (paths.size() > 1) {
    kLog.debug("{}: {} files copied — skipping clipboard sync (leaving clipboard untouched)", label, paths.size());
    return {FilesOutcome::Kind::Refused, {}};
  }
  const auto& path = paths.front();
  auto limit = FILE_READ_LIMIT_BYTES.load();
  auto bytes = clipboard_size_policy::admit_and_read_capped(path, limit);
  if (bytes) {
    auto name = file_name_of(path);
    kLog.debug("{}: file from clipboard: {} ({} bytes)", label, name, bytes->size());
    return {FilesOutcome::Kind::Content, ClipContent::file(std::move(*bytes), name)};
  }
  using Kind = clipboard_size_policy::CappedReadError::Kind;
  // A read error gives Fallback, so the caller goes on to text. TooLarge and Refused fall through
  // to the warning below and end as Refused.
  if (bytes.error().kind == Kind::Io) {
    kLog.warn("{}: failed to read file from clipboard: {}", label, bytes.error().display());
    return {};
  }
  std::uint64_t size = 0;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
  // The logged size is at least limit + 1, even when stat fails. The + 1 is skipped when limit is
  // the maximum, so it cannot wrap to 0. Example: limit 1000 and a failed stat give 0, then max(0,
  // 1001) = 1001.
  auto floor = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  size = std::max(size, floor);
  auto digest = warn_digest(path, size);
  // exchange stores the new digest and returns the old one, so a later poll that meets the same
  // path at the same size logs nothing.
  if (LAST_TOO_LARGE_WARN.exchange(digest) != digest) {
    kLog.warn("{}: file on clipboard too large ({} bytes > {} bytes limit) — skipping clipboard sync without reading it",
              label, size, limit);
  }
  return {FilesOutcome::Kind::Refused, {}};
}

}  // namespace quillmet::clipboard
