/*
 * Holds the non-template helpers that ListStore calls. They locate and create the configuration
 * directory, read a file as checked UTF-8, parse the document into its list key's array, write
 * text back atomically and build StoreErrors with the shared context strings. They also supply the
 * FieldReader and TableWriter that codecs use for one record. A load runs read_text, then
 * parse_array, then the codec on each element, with element_error tagging the index. A save runs
 * the codec through TableWriter, then write_text.
 */
#include "settings/list_store.hpp"

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "common/fs.hpp"
#include "content.hpp"
#include "logging/log.hpp"

namespace quillmet::settings::toml_list {
namespace {

constexpr logging::Target kLog{"quillmet::settings::store"};

StoreError error(StoreErrorKind kind, const char* context, std::string cause) {
  return StoreError{kind, context, std::move(cause)};
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string_view type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "value";
  }
}

// Only the first failure is kept. The public readers check failed() before reading, so after a
// failure they return empty values without touching their node.
void FieldReader::fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

std::optional<std::uint64_t> FieldReader::integer(std::string_view key, const toml::node& n) {
  const auto* i = n.as_integer();
  if (!i) {
    fail(fmt::format("invalid type for key `{}`: {}, expected u64", key, type_name(n)));
    return std::nullopt;
  }
  // A negative integer is rejected rather than wrapped; -1 would otherwise cast to
  // 18446744073709551615.
  if (i->get() < 0) {
    fail(fmt::format("invalid value for key `{}`: integer `{}`, expected u64", key, i->get()));
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(i->get());
}

std::optional<std::string> FieldReader::string(std::string_view key, const toml::node& n) {
  if (const auto* s = n.as_string()) return s->get();
  fail(fmt::format("invalid type for key `{}`: {}, expected a string", key, type_name(n)));
  return std::nullopt;
}

std::string FieldReader::text(std::string_view key, const toml::node* n) {
  if (failed()) return {};
  if (!n) {
    fail(fmt::format("missing field `{}`", key));
    return {};
  }
  return string(key, *n).value_or(std::string{});
}

// Absence gives nullopt without failing, but a present value of the wrong type still records a
// failure.
std::optional<std::string> FieldReader::opt_text(std::string_view key, const toml::node* n) {
  if (failed() || !n) return std::nullopt;
  return string(key, *n);
}

std::uint64_t FieldReader::u64(std::string_view key, const toml::node* n) {
  if (failed()) return 0;
  if (!n) {
    fail(fmt::format("missing field `{}`", key));
    return 0;
  }
  return integer(key, *n).value_or(0);
}

std::optional<std::uint64_t> FieldReader::opt_u64(std::string_view key, const toml::node* n) {
  if (failed() || !n) return std::nullopt;
  return integer(key, *n);
}

// A value that is not an array fails. One non-string element fails the whole field and returns an
// empty vector, not the strings read before it.
std::vector<std::string> FieldReader::texts(std::string_view key, const toml::node* n) {
  std::vector<std::string> out;
  if (failed() || !n) return out;
  const auto* arr = n->as_array();
  if (!arr) {
    fail(fmt::format("invalid type for key `{}`: {}, expected a sequence of strings", key, type_name(*n)));
    return out;
  }
  for (const auto& e : *arr) {
    auto s = string(key, e);
    if (!s) return {};
    out.push_back(std::move(*s));
  }
  return out;
}

void TableWriter::text(std::string_view key, std::string_view value) {
  out_ += fmt::format("{} = {}\n", key, quote(value));
}

void TableWriter::u64(std::string_view key, std::uint64_t value) {
  // TOML integers are signed 64-bit: a larger value cannot be written as one.
  if (value > static_cast<std::uint64_t>(INT64_MAX)) {
    // Only the first error is kept, and the key is left out of the output, so str() must not be
    // used once error() is set; to_text checks it.
    if (!error_) error_ = fmt::format("u64 value of `{}` out of range for a TOML integer", key);
    return;
  }
  out_ += fmt::format("{} = {}\n", key, value);
}

void TableWriter::texts(std::string_view key, const std::vector<std::string>& values) {
  // Written as an inline array; an empty vector gives `key = []`.
  out_ += fmt::format("{} = [", key);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out_ += ", ";
    out_ += quote(values[i]);
  }
  out_ += "]\n";
}

std::expected<std::filesystem::path, StoreError> file_in_config_dir(std::string_view file_name) {
  auto dir = defaults::config_dir();
  if (!dir) return std::unexpected(dir.error());
  // An empty directory means the working directory, which exists.
  if (!dir->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    // create_directories treats an existing directory as success and also creates any missing
    // parents.
    if (ec) return std::unexpected(error(StoreErrorKind::CreateDir, kCreateDirFailed, ec.message()));
  }
  return *dir / file_name;
}

std::expected<std::optional<std::string>, StoreError> read_text(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  // A missing file is reported as nullopt rather than an error, whether status signals it by error
  // code or by a not_found type. Any other status error is a read failure.
  if (ec == std::errc::no_such_file_or_directory || (!ec && status.type() == std::filesystem::file_type::not_found)) {
    kLog.debug("TOML file not found at {}, using default", debug_text::quote_path(path));
    return std::optional<std::string>{};
  }
  if (ec) return std::unexpected(error(StoreErrorKind::Read, kListReadFailed, ec.message()));
  auto text = fs::read_text(path);
  if (!text) return std::unexpected(error(StoreErrorKind::Read, kListReadFailed, text.error().message()));
  // Invalid UTF-8 is reported as a read error before any parsing is tried.
  if (!is_valid_utf8(*text)) {
    return std::unexpected(error(StoreErrorKind::Read, kListReadFailed, "stream did not contain valid UTF-8"));
  }
  return std::optional<std::string>(std::move(*text));
}

std::expected<toml::array, StoreError> parse_array(std::string_view text, std::string_view list_key) {
  toml::table root;
  try {
    // A syntax error throws toml::parse_error; the line and column of its start go into the cause
    // text.
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(error(StoreErrorKind::Parse, kListParseFailed,
                                 fmt::format("TOML parse error at line {}, column {}: {}", e.source().begin.line,
                                             e.source().begin.column, e.description())));
  }
  // Example: for list key "peers", a document with no peers entry gives a missing field error, and
  // `peers = 3` gives an invalid type error that names integer.
  toml::node* list = root.get(list_key);
  if (!list) {
    return std::unexpected(error(StoreErrorKind::Parse, kListParseFailed, fmt::format("missing field `{}`", list_key)));
  }
  auto* array = list->as_array();
  if (!array) {
    return std::unexpected(error(StoreErrorKind::Parse, kListParseFailed,
                                 fmt::format("invalid type for key `{}`: {}, expected a sequence", list_key,
                                             type_name(*list))));
  }
  return std::move(*array);
}

void log_parsed(const std::filesystem::path& path) { kLog.debug("Loaded data from {}", debug_text::quote_path(path)); }

StoreError serialize_error(const std::string& why) {
  return error(StoreErrorKind::Serialize, kListSerializeFailed, why);
}

// Example: why "missing field `id`", key "peers" and index 2 give "missing field `id` (in `peers`
// entry 2)"; indexes start at 0.
StoreError element_error(std::string_view list_key, std::size_t index, const std::string& why) {
  return error(StoreErrorKind::Parse, kListParseFailed, fmt::format("{} (in `{}` entry {})", why, list_key, index));
}

std::expected<void, StoreError> write_text(const std::filesystem::path& path, std::string_view text,
                                           std::optional<mode_t> mode) {
  // Parents are created here and write_atomic is told not to create them, so a directory failure
  // reports as CreateDir rather than Write. A bare file name has no parent and skips this step.
  if (auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(error(StoreErrorKind::CreateDir, kCreateDirFailed, ec.message()));
  }
  auto written = fs::write_atomic(path, text, {.mode = mode, .create_parents = false});
  if (!written) return std::unexpected(error(StoreErrorKind::Write, kListWriteFailed, written.error().message()));
  kLog.debug("Saved data to {}", debug_text::quote_path(path));
  return {};
}

// Load counts are logged at info level, while saves and the other success lines log at debug.
void log_loaded(std::size_t count, std::string_view noun, const std::filesystem::path& path) {
  kLog.info("Loaded {} {} from {}", count, noun, debug_text::quote_path(path));
}

void log_saved(std::size_t count, std::string_view noun, const std::filesystem::path& path) {
  kLog.debug("Saved {} {} to {}", count, noun, debug_text::quote_path(path));
}

}  // namespace quillmet::settings::toml_list
