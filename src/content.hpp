#pragma once
// The clipboard item as it travels through the whole system, and its 64-bit content hash.
// The hash must be bit-exact on every machine of a group: peers compare it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bytes.hpp"

namespace quillmet {

class ContentType {
 public:
  struct Text {
    bool operator==(const Text&) const = default;
  };
  struct Image {
    std::string mime;
    bool operator==(const Image&) const = default;
  };
  struct File {
    std::string name;
    bool operator==(const File&) const = default;
  };

  ContentType() : value_(Text{}) {}
  ContentType(Text t) : value_(t) {}
  ContentType(Image i) : value_(std::move(i)) {}
  ContentType(File f) : value_(std::move(f)) {}

  static ContentType text() { return Text{}; }
  static ContentType image(std::string mime) { return Image{std::move(mime)}; }
  static ContentType file(std::string name) { return File{std::move(name)}; }

  bool is_text() const { return std::holds_alternative<Text>(value_); }
  bool is_image() const { return std::holds_alternative<Image>(value_); }
  bool is_file() const { return std::holds_alternative<File>(value_); }
  // Image MIME type or file name; empty for text.
  const Image* as_image() const { return std::get_if<Image>(&value_); }
  const File* as_file() const { return std::get_if<File>(&value_); }
  // Variant index in declaration order (Text 0, Image 1, File 2).
  std::size_t index() const { return value_.index(); }

  // "text", the MIME type itself, or "file/{name}".
  std::string as_str() const;

  static std::optional<std::string> image_mime_for_extension(std::string_view ext);
  static std::optional<std::string> image_mime_for_path(const std::filesystem::path& path);

  bool operator==(const ContentType&) const = default;

 private:
  std::variant<Text, Image, File> value_;
};

struct ClipContent {
  ContentType content_type;
  Bytes data;
  std::uint64_t timestamp = 0;  // wall-clock ms since the epoch
  std::optional<std::string> compression;
  std::optional<std::uint64_t> aux_value;

  static ClipContent text(std::string_view text);
  static ClipContent image(Bytes data, std::string_view mime);
  static ClipContent file(Bytes data, std::string_view name);

  // The payload as text, only for a Text item with valid UTF-8 bytes.
  std::optional<std::string> as_text() const;

  bool operator==(const ClipContent&) const = default;
};

struct ImageData {
  Bytes data;
  std::string filename;
};

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

namespace content {

// SipHash-1-3 with the zero key over the 8-byte little-endian length followed by the bytes.
std::uint64_t hash_bytes(std::span<const std::uint8_t> bytes);
std::uint64_t hash_bytes(std::string_view bytes);

}  // namespace content
}  // namespace quillmet
