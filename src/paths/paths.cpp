/*
 * Finds the per-user directories, converts paths to and from the "~/" form, turns Unix seconds
 * into UTC calendar fields, and builds and recognises the names of items saved into the sync
 * folder. sync_filename_for combines the content hash, today's date from the clock and
 * sanitize_filename. has_file_sync_shape accepts a name only when sanitize_filename would leave
 * its tail unchanged, so a file whose name already has that shape keeps it when saved again.
 * is_within compares paths component by component after lexical normalisation.
 */
#include "paths/paths.hpp"

#include <cstdlib>
#include <vector>

#include <locale.h>
#include <pwd.h>
#include <wctype.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime_defaults.hpp"
#include "utils/utils.hpp"

namespace quillmet::paths {
namespace {

// Decodes one UTF-8 character at s[i] into a code point; the text is valid UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length, which is clamped to the bytes left so a cut-off sequence never
  // reads past the end; 0x7F >> n keeps the lead byte's payload bits. Example: "é" is C3 A9, so n
  // = 2, cp = 0xC3 & 0x1F = 0x03, then (0x03 << 6) | (0xA9 & 0x3F) = 0xE9.
  std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  n = std::min(n, s.size() - i);
  cp = n == 1 ? c : (c & (0x7F >> n));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

// Letters and numbers of any script, from the C.UTF-8 character classes (fixed, whatever the
// process locale is).
bool is_unicode_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Created once and kept for the process; if C.UTF-8 cannot be created, every non-ASCII character
  // counts as neither letter nor digit, and sanitize_filename turns it into '_'.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return false;
  return ::iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

// Zero-padded year, month and day; a year above 9999 gives more than eight digits, which
// has_file_sync_shape's fixed eight-digit prefix would not accept.
std::string ymd(const DateTime& d) { return fmt::format("{:04}{:02}{:02}", d.year, d.month, d.day); }

std::filesystem::path normalise(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  // When the absolute form cannot be made, the path is normalised as given, so relative inputs are
  // compared purely lexically.
  if (ec) abs = p;
  return abs.lexically_normal();
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  // An empty HOME counts as unset and falls through to the account database.
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  // A fixed 16 KiB buffer; an account entry needing more makes getpwuid_r fail, and the result is
  // then no home.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::filesystem::path quillmet_dir() {
  auto home = home_dir();
  // Without a home this is relative, so it resolves against the process's current directory.
  return (home ? *home : std::filesystem::path(".")) / ".quillmet";
}

std::filesystem::path sync_save_dir() { return quillmet_dir() / "sync"; }
std::filesystem::path dns_cache_file() { return quillmet_dir() / "dns_cache.json"; }

std::filesystem::path control_socket_path() {
  if (const char* s = std::getenv("QUILLMET_SOCKET"); s && is_valid_utf8(s)) return std::filesystem::path(s);
  return "/tmp/quillmet.sock";
}

std::filesystem::path expand_tilde(std::string_view text) {
  // Only a leading "~/" expands; "~", "~user" and a tilde with no home available come back
  // literally.
  if (text.starts_with("~/")) {
    if (auto home = home_dir()) return *home / std::filesystem::path(text.substr(2));
  }
  return std::filesystem::path(text);
}

std::string relative_path(const std::filesystem::path& path) {
  if (auto home = home_dir()) {
    // Component-wise prefix test, as a path library's strip_prefix does.
    auto h = home->begin(), p = path.begin();
    for (; h != home->end() && p != path.end(); ++h, ++p) {
      // A HOME with a trailing slash ends in an empty component, e.g. "/home/u/" iterates "/",
      // "home", "u", ""; stopping there counts it as fully matched.
      if (h->empty() && std::next(h) == home->end()) break;  // trailing slash of HOME
      if (*h != *p) break;
    }
    // Example: HOME=/home/u gives "~/docs/a.txt" for /home/u/docs/a.txt, and "~/" for /home/u
    // itself; /home/user2 stays as it is because "u" and "user2" differ as components.
    bool under = h == home->end() || (h->empty() && std::next(h) == home->end());
    if (under) {
      std::filesystem::path rest;
      for (; p != path.end(); ++p) {
        // Empty components, such as the one from a trailing slash, are dropped from the rest.
        if (!p->empty()) rest /= *p;
      }
      return "~/" + utils::utf8_lossy(rest.native());
    }
  }
  return utils::utf8_lossy(path.native());
}

DateTime datetime_of_unix_secs(std::uint64_t secs) {
  // Whole days are peeled off year by year from 1970, then month by month. Example: 31 days plus
  // 3661 seconds passes all of January, leaving days 0 in month 2, hence day 1 at 01:01:01.
  std::uint64_t days = secs / 86400, rest = secs % 86400;
  std::uint64_t year = 1970;
  auto leap = [](std::uint64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  while (days >= (leap(year) ? 366u : 365u)) {
    days -= leap(year) ? 366 : 365;
    ++year;
  }
  const std::uint64_t lengths[12] = {31, leap(year) ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::uint64_t month = 1;
  for (auto len : lengths) {
    if (days < len) break;
    days -= len;
    ++month;
  }
  // days is 0-based within the month, hence the +1.
  return {year, month, days + 1, rest / 3600, (rest % 3600) / 60, rest % 60};
}

DateTime unix_to_datetime() { return datetime_of_unix_secs(runtime_defaults::now_unix_secs()); }

std::string sanitize_filename(std::string_view name) {
  std::string out;
  // Each character outside letters, digits, '-', '.' and '_' becomes a single '_' whatever its
  // byte length, then leading and trailing underscores are cut. Example: "  my file!.txt" gives
  // "__my_file_.txt", then "my_file_.txt"; an input made only of such characters gives an empty
  // string.
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    std::size_t n = decode(name, i, cp);
    if (is_unicode_alnum(cp) || cp == '-' || cp == '.' || cp == '_') {
      out.append(name.substr(i, n));
    } else {
      out.push_back('_');
    }
    i += n;
  }
  auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

bool has_file_sync_shape(std::string_view name) {
  // Eight ASCII digits, '_', and at least one more character. The tail must survive
  // sanitize_filename unchanged, so "12345678_a b" is rejected because "a b" becomes "a_b".
  if (name.size() < 10) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  if (name[8] != '_') return false;
  auto rest = name.substr(9);
  return sanitize_filename(rest) == rest;
}

bool is_quillmet_sync_name(std::string_view name) {
  // The img_ and text_ forms are recognised by prefix alone.
  return name.starts_with("img_") || name.starts_with("text_") || has_file_sync_shape(name);
}

std::string sync_filename_for(const ClipContent& content) {
  // The hash comes from the content, the date from the current clock, so the same content saved on
  // two days gets two names.
  auto hash = content::hash_bytes(content.data);
  auto date = unix_to_datetime();
  if (const auto* image = content.content_type.as_image()) {
    const auto& mime = image->mime;
    std::string ext;
    // The extension comes from substrings of the MIME type: anything naming jpeg or jpg gives
    // "jpg", else png, else the subtype after the last '/', or the whole type when there is no
    // '/'.
    if (mime.find("jpeg") != std::string::npos || mime.find("jpg") != std::string::npos) {
      ext = "jpg";
    } else if (mime.find("png") != std::string::npos) {
      ext = "png";
    } else {
      auto slash = mime.rfind('/');
      ext = slash == std::string::npos ? mime : mime.substr(slash + 1);
    }
    // Only the low 16 bits of the hash appear, as four hex digits (hash 0x12ABCD gives "abcd").
    // For a non-png type the ".png" tail is cut and replaced, so "image/webp" ends in ".webp".
    auto name = fmt::format("img_{}_{:04x}.png", ymd(date), hash & 0xFFFF);
    if (ext != "png") name = name.substr(0, name.size() - 4) + "." + ext;
    return name;
  }
  if (const auto* file = content.content_type.as_file()) {
    // A name that already has the dated shape is kept, so a file passed on again does not gain a
    // second date prefix.
    if (has_file_sync_shape(file->name)) return file->name;
    auto clean = sanitize_filename(file->name);
    if (clean.empty()) clean = "file";
    return ymd(date) + "_" + clean;
  }
  // Text names carry the whole hash in unpadded hex.
  return fmt::format("text_{}_{:x}.txt", ymd(date), hash);
}

bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = normalise(path), f = normalise(folder);
  auto pi = p.begin();
  // Path components are walked in step with the folder's. A folder's trailing separator yields an
  // empty last component, which ends the match; a path equal to the folder counts as inside it.
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty() && std::next(fi) == f.end()) break;  // trailing separator of the folder
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

}  // namespace quillmet::paths
