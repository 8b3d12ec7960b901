/*
 * Shared I/O for the tombstone and remove-intent files. write creates the parent folders, then
 * replaces the file through fs::write_atomic. dump fixes the JSON layout, and each field reader
 * checks one key. The req_ readers build on the opt_ ones, adding a "missing" error when the key
 * is absent or null.
 */
#include "p2p/v2/removal_file.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include "common/fs.hpp"

namespace quillmet::p2p::v2::removal_file {

std::expected<void, RemovalFileError> write(const std::filesystem::path& path, std::string_view text,
                                            std::string_view what) {
  // A bare name such as "remove_intents.json" has no parent and is refused before anything touches
  // the disk.
  if (!path.has_parent_path() || path.parent_path().empty()) {
    return fail(std::errc::invalid_argument, "{} path has no parent dir: {}", what, path.string());
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(std::errc(ec.value()), "{}: {}", path.parent_path().string(), ec.message());
  if (auto written = fs::write_atomic(path, text); !written) {
    return fail(std::errc(written.error().value()), "{}: {}", path.string(), written.error().message());
  }
  return {};
}

std::string dump(const nlohmann::ordered_json& j) {
  // ensure_ascii is false, so non-ASCII text stays UTF-8 instead of being escaped.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

const nlohmann::json* field(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // An explicit null reads as absent, so a writer may omit a field or set it to null.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// For example wrong("node_id", "an unsigned integer") gives "\"node_id\": expected an unsigned
// integer".
FieldError wrong(const char* key, const char* expected) {
  return FieldError{fmt::format("\"{}\": expected {}", key, expected)};
}

}  // namespace

std::expected<std::optional<std::string>, FieldError> opt_string(const nlohmann::json& obj, const char* key) {
  const auto* v = field(obj, key);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong(key, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::optional<std::uint64_t>, FieldError> opt_u64(const nlohmann::json& obj, const char* key) {
  const auto* v = field(obj, key);
  if (!v) return std::optional<std::uint64_t>{};
  // Negative numbers and floats such as -1 or 1.5 fail; nlohmann::json stores non-negative
  // integers as unsigned, so 5 passes.
  if (!v->is_number_unsigned()) return std::unexpected(wrong(key, "an unsigned integer"));
  return std::optional<std::uint64_t>(v->get<std::uint64_t>());
}

std::expected<std::uint64_t, FieldError> req_u64(const nlohmann::json& obj, const char* key) {
  auto v = opt_u64(obj, key);
  if (!v) return std::unexpected(v.error());
  // A present value of the wrong type reports the type error, not "missing".
  if (!*v) return std::unexpected(FieldError{fmt::format("missing \"{}\"", key)});
  return **v;
}

std::expected<std::string, FieldError> req_string(const nlohmann::json& obj, const char* key) {
  auto v = opt_string(obj, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(FieldError{fmt::format("missing \"{}\"", key)});
  return std::move(**v);
}

std::expected<bool, FieldError> opt_bool(const nlohmann::json& obj, const char* key) {
  const auto* v = field(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) return std::unexpected(wrong(key, "a boolean"));
  return v->get<bool>();
}

std::expected<std::vector<std::string>, FieldError> opt_strings(const nlohmann::json& obj, const char* key) {
  const auto* v = field(obj, key);
  std::vector<std::string> out;
  if (!v) return out;
  if (!v->is_array()) return std::unexpected(wrong(key, "an array of strings"));
  for (const auto& e : *v) {
    // One non-string element fails the whole field.
    if (!e.is_string()) return std::unexpected(wrong(key, "an array of strings"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace quillmet::p2p::v2::removal_file
