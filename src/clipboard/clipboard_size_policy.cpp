/*
 * Reads a file into memory only if it is a regular file and no larger than a limit, returning the
 * bytes or a CappedReadError whose display() text names the limit, the refusal reason or the
 * system error. The path is checked with stat, opened without blocking, and the opened descriptor
 * is checked again. Reading stops one byte past the limit, so an oversized file is detected
 * without reading all of it.
 */
#include "clipboard/clipboard_size_policy.hpp"

#include <cerrno>
#include <algorithm>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quillmet::clipboard::clipboard_size_policy {

std::string CappedReadError::display() const {
  switch (kind) {
    case Kind::TooLarge: return fmt::format("file too large (limit {} bytes)", limit);
    case Kind::Refused: return fmt::format("refusing to read: {}", reason);
    case Kind::Io: break;
  }
  // Io carries the errno captured at the failing call, so its text is the system's own message.
  return io.message();
}

std::expected<Bytes, CappedReadError> admit_and_read_capped(const std::filesystem::path& path, std::uint64_t limit) {
  auto io_error = [] { return std::unexpected(CappedReadError{CappedReadError::Kind::Io, 0, {}, {errno, std::system_category()}}); };
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return io_error();
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(CappedReadError{CappedReadError::Kind::Refused, 0, "not a regular file", {}});
  }
  // O_NONBLOCK: a file swapped for a FIFO after the check must not block the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return io_error();
  struct stat opened{};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return std::unexpected(CappedReadError{CappedReadError::Kind::Refused, 0, "not a regular file", {}});
  }
  // Reading one byte past the limit lets a file of exactly limit bytes pass while a longer one is
  // caught: with limit 10, up to 11 bytes are read, and 11 > 10 gives TooLarge. At the maximum the
  // limit is used as is, because adding one would wrap to 0.
  std::uint64_t cap = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  Bytes out;
  // Reserve from the file's own size only up to the cap; the size may change under us.
  auto expected_size = static_cast<std::uint64_t>(opened.st_size);
  // The reservation is capped at 64 MiB, so a huge reported size cannot force a huge allocation up
  // front.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({expected_size, cap, std::uint64_t{64} * 1024 * 1024})));
  std::uint8_t buf[65536];
  while (out.size() < cap) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, cap - out.size()));
    ssize_t n = ::read(fd, buf, want);
    // A read interrupted by a signal is retried instead of being reported as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = CappedReadError{CappedReadError::Kind::Io, 0, {}, {errno, std::system_category()}};
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  if (out.size() > limit) return std::unexpected(CappedReadError{CappedReadError::Kind::TooLarge, limit, {}, {}});
  return out;
}

}  // namespace quillmet::clipboard::clipboard_size_policy
