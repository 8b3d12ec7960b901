#pragma once
// The byte sink of the log file: appends to "quillmet.log" until the file limit, then moves it
// to numbered backups ("quillmet.log.1" is the newest) and keeps the total under its cap.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillmet::logging {

// "log file not open": a write while rotation left the writer without a file.
const std::error_category& capped_writer_category();
enum class CappedWriterError { NotOpen = 1 };
std::error_code make_error_code(CappedWriterError e);

// Effective file cap: never below 20 MiB unless the total is, never above the total.
std::uint64_t effective_file_cap(std::uint64_t total, std::uint64_t requested_file);

std::expected<std::vector<std::uint64_t>, std::error_code> collect_backup_indices(
    const std::filesystem::path& dir, std::string_view file_name);

class CappedLogWriter {
 public:
  // Opens (appending, creating with mode 0600) the file, drops stale backups, and rotates or
  // prunes as the current sizes require.
  static std::expected<CappedLogWriter, std::error_code> open(const std::filesystem::path& path,
                                                              std::uint64_t total_cap,
                                                              std::uint64_t file_cap);
  CappedLogWriter(CappedLogWriter&& o) noexcept;
  CappedLogWriter& operator=(CappedLogWriter&& o) noexcept;
  CappedLogWriter(const CappedLogWriter&) = delete;
  CappedLogWriter& operator=(const CappedLogWriter&) = delete;
  ~CappedLogWriter();

  // Writes everything (splitting across a rotation when the room left is too small).
  std::expected<std::size_t, std::error_code> write(std::string_view bytes);
  void flush() {}
  std::expected<void, std::error_code> rotate();
  std::expected<void, std::error_code> reopen_current_truncated();
  std::expected<void, std::error_code> prune_total_size();
  void close_current_file();
  std::filesystem::path backup_path(std::uint64_t index) const;

  std::uint64_t current_size() const { return current_size_; }
  std::uint64_t total_limit() const { return total_limit_; }
  std::uint64_t file_limit() const { return file_limit_; }
  std::uint64_t files_kept() const { return files_kept_; }
  bool has_open_file() const { return fd_ >= 0; }

 private:
  CappedLogWriter() = default;

  std::filesystem::path path_;
  std::filesystem::path dir_;
  std::string file_name_;
  std::uint64_t current_size_ = 0;
  std::uint64_t total_limit_ = 0;
  std::uint64_t file_limit_ = 0;
  std::uint64_t files_kept_ = 1;
  int fd_ = -1;
};

}  // namespace quillmet::logging

template <>
struct std::is_error_code_enum<quillmet::logging::CappedWriterError> : std::true_type {};
