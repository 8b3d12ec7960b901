#pragma once
// The extra field of an "item_published" hub notice: a text item sealed under a key that only
// holders of the group token can derive, or the sync-folder name of an image or file.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "content.hpp"

namespace quillmet {

struct NoticeExtra {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Text {
    std::string ct;  // base64 of nonce ‖ ciphertext ‖ tag
    bool operator==(const Text&) const = default;
  };
  struct Path {
    std::string name;
    bool operator==(const Path&) const = default;
  };

  std::variant<None, Text, Path> value;

  bool is_none() const { return std::holds_alternative<None>(value); }
  const Text* text() const { return std::get_if<Text>(&value); }
  const Path* path() const { return std::get_if<Path>(&value); }
  // "None", "Text { ct: \"...\" }" or "Path { name: \"...\" }".
  std::string debug() const;

  bool operator==(const NoticeExtra&) const = default;
};

namespace notice_content {

inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kMaxSealedTextBytes = 2600;

using SealKey = std::array<std::uint8_t, 32>;
// The sync-folder name of an item (the paths module's naming).
using SyncNameFor = std::function<std::string(const ClipContent&)>;

// The token unchanged when present and not blank; nothing otherwise.
std::optional<std::string> usable_token(const std::optional<std::string>& token);

// HKDF-SHA256 key from the token trimmed at both ends (fixed salt and label); nothing when the
// crypto library fails.
std::optional<SealKey> seal_key(std::string_view token);

// "{type}|{size}|{timestamp}", authenticated with the sealed text.
std::string associated_data(const ClipContent& item);

// Never fails: every failure gives None.
NoticeExtra extra_for_publish(const std::optional<std::string>& token, const ClipContent& item,
                              const std::optional<std::string>& path, const SyncNameFor& sync_name_for);

}  // namespace notice_content
}  // namespace quillmet
