/*
 * Implements whole-file reads and the temp-file-then-rename write with POSIX calls. write_atomic
 * picks the final permission bits, creates a uniquely named hidden file beside the target, writes
 * and fsyncs it, renames it over the target and then fsyncs the folder; each failure before the
 * rename removes the temporary file.
 */
#include "common/fs.hpp"

#include <cerrno>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quillmet::fs {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Loops over partial writes and retries on EINTR; on any other failure errno is left for
// last_error.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string temp_name(const std::filesystem::path& target) {
  // Seeded once per thread; with the pid this gives names like .conf.tmp.42.<hex>, and O_EXCL
  // below fails rather than reusing a name that already exists.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".{}.tmp.{}.{:x}", target.filename().native(), ::getpid(), rng());
}

}  // namespace

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, ByteView data,
                                                  WriteOptions options) {
  std::error_code ec;
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (options.create_parents) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec);
  }
  mode_t mode = 0644;
  bool explicit_mode = options.mode.has_value();
  if (explicit_mode) {
    mode = *options.mode;
  } else {
    struct stat st{};
    // Without a requested mode an existing target's bits are kept; if stat fails the file gets
    // 0644 as filtered by the umask at open.
    if (::stat(path.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
      explicit_mode = true;
    }
  }
  auto tmp = dir / temp_name(path);
  // When the bits are set explicitly the file starts at 0600, and fchmod, which ignores the umask,
  // gives the final bits before any data is written.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, explicit_mode ? 0600 : mode);
  if (fd < 0) return std::unexpected(last_error());
  auto fail = [&](std::error_code e) -> std::expected<void, std::error_code> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  };
  if (explicit_mode && ::fchmod(fd, mode) != 0) return fail(last_error());
  if (!write_all(fd, data.data(), data.size())) return fail(last_error());
  if (::fsync(fd) != 0) return fail(last_error());
  // The descriptor is already released here, so the fail lambda, which closes it again, is not
  // used.
  if (::close(fd) != 0) {
    auto e = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  std::string_view text, WriteOptions options) {
  return write_atomic(path, as_bytes(text), options);
}

namespace {

template <class Out>
std::expected<Out, std::error_code> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  Out out;
  char buf[65536];
  while (true) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      auto e = last_error();
      ::close(fd);
      return std::unexpected(e);
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  ::close(fd);
  return out;
}

}  // namespace

std::expected<std::string, std::error_code> read_text(const std::filesystem::path& path) {
  return read_whole<std::string>(path);
}

std::expected<Bytes, std::error_code> read_bytes(const std::filesystem::path& path) {
  return read_whole<Bytes>(path);
}

}  // namespace quillmet::fs
