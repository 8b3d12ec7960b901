#pragma once
// The list files of the configuration directory ("peers.toml", "activity.toml",
// "transfers.toml"): one TOML document each whose root holds one array of tables under the
// list key. A store holds only its file's path; every load reads the whole file and every
// save replaces it whole (temporary file, flush, rename).
//
// A record type plugs in through a codec:
//   struct Codec {
//     using Record = ...;
//     static constexpr std::string_view kFileName, kListKey, kNoun;  // kNoun for log lines
//     static constexpr bool kLogLoadCount;           // info "Loaded {} {} from {:?}"
//     static constexpr std::optional<mode_t> kMode;  // permission bits of the file
//     static std::expected<Record, std::string> parse(const toml::node& element);
//     static void write(const Record& r, TableWriter& out);  // keys in their fixed order
//   };

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <toml++/toml.h>

#include "settings/store.hpp"

namespace quillmet::settings {

// Context texts of the list stores' errors (kCreateDirFailed is shared with the settings file).
inline constexpr const char* kListReadFailed = "Failed to read TOML file";
inline constexpr const char* kListParseFailed = "Failed to parse TOML file";
inline constexpr const char* kListSerializeFailed = "Failed to serialize TOML";
inline constexpr const char* kListWriteFailed = "Failed to write TOML file";

namespace toml_list {

// A TOML basic string with every control character escaped.
std::string quote(std::string_view s);

// Reads one record's fields; the first problem is kept and later reads do nothing. A field
// is passed as its node (nullptr when absent).
class FieldReader {
 public:
  std::string text(std::string_view key, const toml::node* n);  // required
  std::optional<std::string> opt_text(std::string_view key, const toml::node* n);
  std::uint64_t u64(std::string_view key, const toml::node* n);  // required
  std::optional<std::uint64_t> opt_u64(std::string_view key, const toml::node* n);
  std::vector<std::string> texts(std::string_view key, const toml::node* n);  // absent: empty

  void fail(std::string message);
  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }

 private:
  std::optional<std::uint64_t> integer(std::string_view key, const toml::node& n);
  std::optional<std::string> string(std::string_view key, const toml::node& n);
  std::optional<std::string> error_;
};

// "type" of a node as error texts name it ("string", "integer", ...).
std::string_view type_name(const toml::node& n);

class TableWriter {
 public:
  void text(std::string_view key, std::string_view value);
  void u64(std::string_view key, std::uint64_t value);
  void texts(std::string_view key, const std::vector<std::string>& values);
  const std::string& str() const { return out_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::string out_;
  std::optional<std::string> error_;
};

// The file's path in the configuration directory, which is created when missing.
std::expected<std::filesystem::path, StoreError> file_in_config_dir(std::string_view file_name);
// The file's text; nullopt when it does not exist.
std::expected<std::optional<std::string>, StoreError> read_text(const std::filesystem::path& path);
// The list key's array of a document.
std::expected<toml::array, StoreError> parse_array(std::string_view text, std::string_view list_key);
void log_parsed(const std::filesystem::path& path);
StoreError serialize_error(const std::string& why);
StoreError element_error(std::string_view list_key, std::size_t index, const std::string& why);
std::expected<void, StoreError> write_text(const std::filesystem::path& path, std::string_view text,
                                           std::optional<mode_t> mode);
void log_loaded(std::size_t count, std::string_view noun, const std::filesystem::path& path);
void log_saved(std::size_t count, std::string_view noun, const std::filesystem::path& path);

}  // namespace toml_list

template <class Codec>
class ListStore {
 public:
  using Record = typename Codec::Record;

  static std::expected<ListStore, StoreError> open() {
    auto path = toml_list::file_in_config_dir(Codec::kFileName);
    if (!path) return std::unexpected(path.error());
    return ListStore(std::move(*path));
  }
  // A store over an explicit path; nothing is created.
  static ListStore at(std::filesystem::path file) { return ListStore(std::move(file)); }

  const std::filesystem::path& file_path() const { return path_; }

  std::expected<std::vector<Record>, StoreError> load() const {
    auto text = toml_list::read_text(path_);
    if (!text) return std::unexpected(text.error());
    std::vector<Record> records;
    if (*text) {
      auto parsed = parse_text(**text);
      if (!parsed) return std::unexpected(parsed.error());
      toml_list::log_parsed(path_);
      records = std::move(*parsed);
    }
    if constexpr (Codec::kLogLoadCount) toml_list::log_loaded(records.size(), Codec::kNoun, path_);
    return records;
  }

  std::expected<void, StoreError> save(const std::vector<Record>& records) const {
    auto text = to_text(records);
    if (!text) return std::unexpected(text.error());
    auto written = toml_list::write_text(path_, *text, Codec::kMode);
    if (!written) return written;
    toml_list::log_saved(records.size(), Codec::kNoun, path_);
    return {};
  }

  // The document's records (errors have the parse context).
  static std::expected<std::vector<Record>, StoreError> parse_text(std::string_view text) {
    auto array = toml_list::parse_array(text, Codec::kListKey);
    if (!array) return std::unexpected(array.error());
    std::vector<Record> records;
    records.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
      auto record = Codec::parse(*array->get(i));
      if (!record) return std::unexpected(toml_list::element_error(Codec::kListKey, i, record.error()));
      records.push_back(std::move(*record));
    }
    return records;
  }

  static std::expected<std::string, StoreError> to_text(const std::vector<Record>& records) {
    std::string text;
    if (records.empty()) text = std::string(Codec::kListKey) + " = []\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i) text += '\n';
      toml_list::TableWriter w;
      Codec::write(records[i], w);
      if (w.error()) return std::unexpected(toml_list::serialize_error(*w.error()));
      text += "[[" + std::string(Codec::kListKey) + "]]\n" + w.str();
    }
    return text;
  }

 private:
  explicit ListStore(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace quillmet::settings
