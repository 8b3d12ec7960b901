#pragma once
// Panics (a C++ exception escaping a thread, std::terminate, or a failed runtime task) leave a
// readable report on standard error, one JSON line in crash.log, and an upload of the same
// record to the vendor's web service. Also owns crash.log's path and its rotation.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace quillmet::crash_report {

inline constexpr std::uint64_t kCrashLogLimit = 1'048'576;
inline constexpr std::string_view kDefaultUploadBaseUrl = "https://quillmet.app";

// A programming fault that carries where it was raised, so its crash record can say so.
class Panic : public std::logic_error {
 public:
  explicit Panic(const std::string& what, std::source_location where = std::source_location::current())
      : std::logic_error(what), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

struct Location {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct CrashReport {
  std::string version;
  std::string os;
  std::string arch;
  std::string node_id;
  std::string message;
  std::string backtrace;
  std::string timestamp;
  std::string to_json() const;  // compact, keys in field order
};

// crash.log in the configuration folder (QUILLMET_CONFIG_DIR, else the user configuration
// folder joined with "quillmet"); the relative "crash.log" when neither can be found.
std::filesystem::path crash_log_path();

// Moves the log to "crash.log.1" (replacing it) when its size plus `incoming` exceeds the limit.
std::expected<void, std::error_code> rotate_crash_log_if_needed(const std::filesystem::path& path,
                                                                std::uint64_t incoming);

// Installs the terminate hook and the runtime's task-failure reporter once per process.
void init_crash_reporter();

// The vendor's web service; the upload goes to "{base}/api/crash-report".
void set_upload_base_url(std::string base_url);

// "message @ file:line:column", or the message alone without a location.
std::string panic_message(std::string_view message, const std::optional<Location>& where);
// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string rfc3339_utc(std::int64_t unix_secs, std::uint32_t nanos);

CrashReport build_report(std::string_view message, const std::optional<Location>& where);
// Appends the record as one line to crash.log; prints "Failed to write crash report locally".
void append_to_crash_log(const CrashReport& report);
// Starts the upload on its own detached thread; returns at once.
void post_report_fire_and_forget(const CrashReport& report);

// The hook's work for one panic (without handing on to the previous hook): report on standard
// error, crash.log line, upload. When `wait_for_upload` the call waits up to the upload's own
// time limit for it to finish, since the process is about to end.
void report_panic(std::string_view thread_name, std::string_view message, const std::optional<Location>& where,
                  bool wait_for_upload);

}  // namespace quillmet::crash_report
