/*
 * Appends log bytes to one file through a raw descriptor; when the file reaches its limit it
 * becomes backup 1, older backups shift up and the oldest drops out, so file plus backups stay
 * within a total cap. open derives the limits and removes leftovers, write splits data at the
 * limit and calls rotate, and rotate shifts backups, reopens an empty file and prunes. Backups are
 * found by scanning the folder for "<name>.<number>" each time.
 */
#include "logging/capped_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmet::logging {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "capped_log_writer"; }
  std::string message(int v) const override {
    return v == static_cast<int>(CappedWriterError::NotOpen) ? "log file not open" : "unknown error";
  }
};

// Reads errno as it stands, so it must be called right after the failing call.
std::error_code last_error() { return {errno, std::generic_category()}; }

// A missing or unreadable file counts as 0 bytes.
std::uint64_t size_or_zero(const stdfs::path& p) {
  std::error_code ec;
  auto n = stdfs::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// write may accept fewer bytes than asked; the loop resumes where it stopped and retries EINTR. On
// any other error the bytes already written stay.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    auto w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

const std::error_category& capped_writer_category() {
  static Category c;
  return c;
}

std::error_code make_error_code(CappedWriterError e) { return {static_cast<int>(e), capped_writer_category()}; }

std::uint64_t effective_file_cap(std::uint64_t total, std::uint64_t requested_file) {
  // Examples: total 100 MiB, requested 5 MiB gives 20 MiB; total 8 MiB gives 8 MiB; requested 50
  // MiB of 100 MiB gives 50 MiB.
  return std::max(std::min(total, 20 * kMiB), std::min(requested_file, total));
}

std::expected<std::vector<std::uint64_t>, std::error_code> collect_backup_indices(const stdfs::path& dir,
                                                                                  std::string_view file_name) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  // For "quillmet.log": ".3" and ".+3" both give 3, ".old" and "." are skipped; the result is
  // sorted ascending.
  std::string prefix = std::string(file_name) + ".";
  std::vector<std::uint64_t> out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) continue;
    std::uint64_t v = 0;
    auto [p, e] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (e == std::errc() && p == rest.data() + rest.size()) out.push_back(v);
  }
  if (ec) return std::unexpected(ec);
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<CappedLogWriter, std::error_code> CappedLogWriter::open(const stdfs::path& path, std::uint64_t total_cap,
                                                                      std::uint64_t file_cap) {
  CappedLogWriter w;
  w.path_ = path;
  w.dir_ = path.parent_path();
  // A bare file name has no parent folder and is refused.
  if (w.dir_.empty() || !path.has_filename()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::error_code ec;
  stdfs::create_directories(w.dir_, ec);
  if (ec) return std::unexpected(ec);
  w.file_name_ = path.filename().string();

  // The log holds peer names and addresses: only the owner may read it.
  w.fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (w.fd_ < 0) return std::unexpected(last_error());
  struct stat st{};
  // Returning here destroys w, whose destructor closes the descriptor.
  if (::fstat(w.fd_, &st) != 0) return std::unexpected(last_error());
  // The file is appended to, so its existing length counts toward the limit.
  w.current_size_ = static_cast<std::uint64_t>(st.st_size);

  // Example: total 100 MiB and file 20 MiB give files_kept_ 5 (the current file plus backups 1 to
  // 4); total 1000 is raised to 1024, and file 300 then gives ceil(1024/300) = 4.
  w.total_limit_ = std::max<std::uint64_t>(total_cap, 1024);
  w.file_limit_ = std::min(std::max<std::uint64_t>(file_cap, 256), w.total_limit_);
  w.files_kept_ = std::max<std::uint64_t>((w.total_limit_ + w.file_limit_ - 1) / w.file_limit_, 1);

  auto indices = collect_backup_indices(w.dir_, w.file_name_);
  if (!indices) return std::unexpected(indices.error());
  // Drops backups numbered beyond what the current limits keep; delete errors are ignored.
  for (auto i : *indices) {
    if (i >= w.files_kept_) stdfs::remove(w.backup_path(i), ec);
  }
  // A file already full is rotated before the first write rather than grown further.
  if (w.current_size_ >= w.file_limit_) {
    if (auto r = w.rotate(); !r) return std::unexpected(r.error());
  }
  if (auto r = w.prune_total_size(); !r) return std::unexpected(r.error());
  return w;
}

CappedLogWriter::CappedLogWriter(CappedLogWriter&& o) noexcept
    : path_(std::move(o.path_)),
      dir_(std::move(o.dir_)),
      file_name_(std::move(o.file_name_)),
      current_size_(o.current_size_),
      total_limit_(o.total_limit_),
      file_limit_(o.file_limit_),
      files_kept_(o.files_kept_),
      fd_(std::exchange(o.fd_, -1)) {}

CappedLogWriter& CappedLogWriter::operator=(CappedLogWriter&& o) noexcept {
  if (this != &o) {
    // The target's own descriptor is closed before taking the other's; the source is left at -1 so
    // its destructor closes nothing.
    close_current_file();
    path_ = std::move(o.path_);
    dir_ = std::move(o.dir_);
    file_name_ = std::move(o.file_name_);
    current_size_ = o.current_size_;
    total_limit_ = o.total_limit_;
    file_limit_ = o.file_limit_;
    files_kept_ = o.files_kept_;
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

CappedLogWriter::~CappedLogWriter() { close_current_file(); }

void CappedLogWriter::close_current_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

stdfs::path CappedLogWriter::backup_path(std::uint64_t index) const {
  return dir_ / (file_name_ + "." + std::to_string(index));
}

// Each pass writes at most the room left. Example: limit 256, size 250, 10 bytes: 6 bytes go to
// this file, rotate runs, 4 go to the fresh one. An error midway leaves the earlier parts written.
std::expected<std::size_t, std::error_code> CappedLogWriter::write(std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    if (current_size_ >= file_limit_) {
      if (auto r = rotate(); !r) return std::unexpected(r.error());
    }
    if (fd_ < 0) return std::unexpected(make_error_code(CappedWriterError::NotOpen));
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(file_limit_ - current_size_, bytes.size() - off));
    if (!write_all(fd_, bytes.data() + off, n)) return std::unexpected(last_error());
    current_size_ += n;
    off += n;
  }
  return bytes.size();
}

std::expected<void, std::error_code> CappedLogWriter::rotate() {
  close_current_file();
  std::error_code ec;
  // With files_kept_ 1 there are no backups, so rotation simply empties the current file. With 4:
  // remove .3, then .2 to .3, .1 to .2, current to .1.
  if (files_kept_ >= 2) {
    stdfs::remove(backup_path(files_kept_ - 1), ec);
    // Renames run from the highest index down so none overwrites a backup not yet moved; errors
    // are ignored.
    for (auto i = files_kept_ - 2; i >= 1; --i) {
      if (stdfs::exists(backup_path(i), ec)) stdfs::rename(backup_path(i), backup_path(i + 1), ec);
    }
    if (stdfs::exists(path_, ec)) stdfs::rename(path_, backup_path(1), ec);
  }
  if (auto r = reopen_current_truncated(); !r) return r;
  return prune_total_size();
}

std::expected<void, std::error_code> CappedLogWriter::reopen_current_truncated() {
  close_current_file();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  fd_ = fd;
  current_size_ = 0;
  return {};
}

std::expected<void, std::error_code> CappedLogWriter::prune_total_size() {
  // A backup that cannot be deleted is passed over, so pruning always ends.
  std::set<std::uint64_t> undeletable;
  for (;;) {
    auto indices = collect_backup_indices(dir_, file_name_);
    if (!indices) return std::unexpected(indices.error());
    // The sum includes the current file and is measured afresh from disk on each pass.
    std::uint64_t sum = size_or_zero(path_);
    for (auto i : *indices) sum += size_or_zero(backup_path(i));
    if (sum <= total_limit_) return {};
    std::erase_if(*indices, [&](std::uint64_t i) { return undeletable.contains(i); });
    // No deletable backup remains yet the sum is over the cap: the current file is emptied and
    // pruning stops.
    if (indices->empty()) {
      close_current_file();
      return reopen_current_truncated();
    }
    // The highest index is the oldest backup, so it goes first.
    auto victim = indices->back();
    std::error_code ec;
    stdfs::remove(backup_path(victim), ec);
    // A backup still present after removal is marked so the next pass picks another, which lets
    // the loop end.
    if (stdfs::exists(backup_path(victim), ec)) undeletable.insert(victim);
  }
}

}  // namespace quillmet::logging
