#pragma once
// What the two removal-record files share: the crash-safe write and the strict field readers
// of their JSON.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "p2p/v2/tombstones.hpp"

namespace quillmet::p2p::v2::removal_file {

// Creates the parent folders and replaces `path` with `text` through a synced temporary file.
// `what` names the file in the error for a path without a parent ("tombstone", "remove-intent").
std::expected<void, RemovalFileError> write(const std::filesystem::path& path, std::string_view text,
                                            std::string_view what);

// Two-space indentation; invalid UTF-8 is replaced rather than refused.
std::string dump(const nlohmann::ordered_json& j);

// Field readers: absent (or null) gives the default; a value of the wrong type is an error.
struct FieldError {
  std::string message;
};
std::expected<std::optional<std::string>, FieldError> opt_string(const nlohmann::json& obj, const char* key);
std::expected<std::optional<std::uint64_t>, FieldError> opt_u64(const nlohmann::json& obj, const char* key);
std::expected<std::uint64_t, FieldError> req_u64(const nlohmann::json& obj, const char* key);
std::expected<std::string, FieldError> req_string(const nlohmann::json& obj, const char* key);
std::expected<bool, FieldError> opt_bool(const nlohmann::json& obj, const char* key);
std::expected<std::vector<std::string>, FieldError> opt_strings(const nlohmann::json& obj, const char* key);

}  // namespace quillmet::p2p::v2::removal_file
