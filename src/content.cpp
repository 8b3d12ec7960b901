/*
 * Implements the clipboard item types: a content type held as a variant of text, image MIME type
 * or file name, factories that stamp each item with the current wall-clock milliseconds, strict
 * UTF-8 validation and the content hash. Image types are found from a case-folded file extension.
 * as_text yields a payload only when the type is text and the bytes pass is_valid_utf8.
 */
#include "content.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/siphash.hpp"
#include "common/text.hpp"
#include "runtime_defaults.hpp"

namespace quillmet {

std::string ContentType::as_str() const {
  if (auto* i = as_image()) return i->mime;
  if (auto* f = as_file()) return "file/" + f->name;
  return "text";
}

std::optional<std::string> ContentType::image_mime_for_extension(std::string_view ext) {
  std::string lower(ext);
  // Only ASCII letters are folded, so "PNG" and "Png" both match "png", while non-ASCII bytes stay
  // as they are and cannot match the table.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTable{{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"heic", "image/heic"},
      {"heif", "image/heic"},
      {"svg", "image/svg+xml"},
  }};
  for (const auto& [e, mime] : kTable) {
    if (lower == e) return std::string(mime);
  }
  return std::nullopt;
}


std::optional<std::string> ContentType::image_mime_for_path(const std::filesystem::path& path) {
  // The extension is the text after the last dot of the file name; a name whose only dot is
  // its first character (".png") has none. std::filesystem agrees with that rule.
  auto name = path.filename().native();
  auto dot = name.rfind('.');
  // Rejects names with no dot or with a leading dot; ".." has its last dot at index 1, so it needs
  // its own check. "photo.tar.PNG" yields "PNG" and then image/png.
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  // The native name may hold bytes that are not UTF-8; the lossy copy still compares against the
  // table, and a replaced byte simply fails to match.
  return image_mime_for_extension(text::utf8_lossy(std::string_view(name).substr(dot + 1)));
}

ClipContent ClipContent::text(std::string_view text) {
  ClipContent c;
  c.content_type = ContentType::text();
  c.data.assign(text.begin(), text.end());
  c.timestamp = runtime_defaults::now_unix_ms();
  return c;
}

ClipContent ClipContent::image(Bytes data, std::string_view mime) {
  ClipContent c;
  c.content_type = ContentType::image(std::string(mime));
  c.data = std::move(data);
  c.timestamp = runtime_defaults::now_unix_ms();
  return c;
}

ClipContent ClipContent::file(Bytes data, std::string_view name) {
  ClipContent c;
  c.content_type = ContentType::file(std::string(name));
  c.data = std::move(data);
  c.timestamp = runtime_defaults::now_unix_ms();
  return c;
}

std::optional<std::string> ClipContent::as_text() const {
  if (!content_type.is_text()) return std::nullopt;
  std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
  if (!is_valid_utf8(view)) return std::nullopt;
  return std::string(view);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto n = s.size();
  auto cont = [&](std::size_t k) {
    return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // Both continuation bytes are checked for presence before s[i + 1] is read, so the range
      // checks below never read past the end.
      if (!cont(i + 1) || !cont(i + 2)) return false;
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      if (c == 0xE0 && c1 < 0xA0) return false;  // overlong
      if (c == 0xED && c1 > 0x9F) return false;  // surrogate
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      if (c == 0xF0 && c1 < 0x90) return false;  // overlong
      if (c == 0xF4 && c1 > 0x8F) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

namespace content {

std::uint64_t hash_bytes(std::span<const std::uint8_t> bytes) {
  // The size is written as a u64 before the bytes, so every peer hashing the same bytes through
  // this path gets the same value.
  return SipHasher13().write_u64(bytes.size()).write(bytes.data(), bytes.size()).finish();
}

std::uint64_t hash_bytes(std::string_view bytes) {
  // The characters are reinterpreted as bytes, so a string and a byte span with the same contents
  // hash alike.
  return hash_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace content
}  // namespace quillmet
