/*
 * Decides whether an X11 or Wayland display is reachable by turning the environment variable into
 * a Unix socket path or a TCP host and port, then opening and at once closing one connection to
 * it. Values pass nonempty_env, then a *_probe_target parser yields a ProbeTarget whose monostate
 * means unparsable, and probe_socket performs the connect. TCP connects are non-blocking and
 * bounded per address.
 */
#include "display_utils.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "content.hpp"
#include "logging/log.hpp"

namespace quillmet::display_utils {
namespace {

constexpr logging::Target kLog{"quillmet::display_utils"};
// The limit applies to each resolved address, so a host with several addresses can take a multiple
// of it.
constexpr int kTcpConnectLimitMs = 250;

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits with at most one leading "+", as an unsigned parse accepts them.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // from_chars takes no sign, so one "+" is stripped here; the digit check then rejects "++1",
  // "-1" and leading blanks. Example: "+12" gives 12.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text ("1x") and values above 4294967295 fail.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The display number before any ".screen" part.
std::optional<std::uint32_t> display_number(std::string_view part) {
  // Example: "0.1" gives 0; without a dot the whole part is parsed.
  return parse_u32(part.substr(0, part.find('.')));
}

bool connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL that the zeroed addr already supplies; an
  // empty path is refused.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

bool connect_tcp(const addrinfo* ai) {
  // Non-blocking so the connect can be bounded by poll instead of the system's long default.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A timeout (0) or a poll error (-1) leaves ok false.
    if (::poll(&p, 1, kTcpConnectLimitMs) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // Becoming writable also happens on a failed connect; SO_ERROR holds the real outcome.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::string> nonempty_env(const char* name) {
  const char* v = std::getenv(name);
  // Text that is not valid UTF-8 counts as unset.
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  std::string value(v);
  if (trim(value).empty()) return std::nullopt;
  return value;
}

// Examples: ":0" and "unix/:0.0" give /tmp/.X11-unix/X0; "host:2" gives host and port 6002;
// "[::1]:0" gives host "[::1]" and port 6000; "host:" or ":x" gives monostate.
ProbeTarget x11_probe_target(std::string_view display) {
  auto t = trim(display);
  auto r = t;
  if (r.starts_with("unix/")) r.remove_prefix(5);
  if (r.starts_with(":")) {
    if (auto n = display_number(r.substr(1))) return UnixSocket{fmt::format("/tmp/.X11-unix/X{}", *n)};
    return {};
  }
  // rfind keeps the colons of an IPv6 host inside the host part.
  auto colon = t.rfind(':');
  if (colon == std::string_view::npos) return {};
  auto host = t.substr(0, colon);
  if (host.empty()) return {};
  auto n = display_number(t.substr(colon + 1));
  // Only guards the uint32 sum against wrapping; ports above 65535 are rejected later by
  // probe_socket.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max() - 6000) return {};
  return TcpEndpoint{std::string(host), 6000 + *n};
}

ProbeTarget wayland_probe_target(std::string_view wayland_display, std::optional<std::string_view> runtime_dir) {
  auto name = trim(wayland_display);
  // An absolute name is used as is; otherwise it is joined under the runtime folder, e.g.
  // "wayland-0" with "/run/user/1000" gives "/run/user/1000/wayland-0".
  if (name.starts_with("/")) return UnixSocket{std::string(name)};
  if (!runtime_dir) return {};
  return UnixSocket{(std::filesystem::path(trim(*runtime_dir)) / name).string()};
}

bool probe_socket(const ProbeTarget& target) {
  if (const auto* u = std::get_if<UnixSocket>(&target)) return connect_unix(u->path);
  if (const auto* t = std::get_if<TcpEndpoint>(&target)) {
    if (t->port > 65535) return false;
    // "[::1]" in DISPLAY is the bracketed form of an IPv6 host.
    std::string host = t->host;
    // getaddrinfo does not accept the brackets.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // No family is given in hints, so IPv4 and IPv6 addresses are both returned.
    if (::getaddrinfo(host.c_str(), std::to_string(t->port).c_str(), &hints, &res) != 0) return false;
    bool ok = false;
    // Addresses are tried in resolver order until one connects.
    for (auto* ai = res; ai && !ok; ai = ai->ai_next) ok = connect_tcp(ai);
    ::freeaddrinfo(res);
    return ok;
  }
  return false;
}

bool x11_display_available() {
  auto display = nonempty_env("DISPLAY");
  if (!display) return false;
  auto target = x11_probe_target(*display);
  if (std::holds_alternative<std::monostate>(target)) {
    kLog.debug("DISPLAY={} did not parse to a probe target", debug_text::quote(*display));
    return false;
  }
  return probe_socket(target);
}

bool wayland_display_available() {
  auto wayland = nonempty_env("WAYLAND_DISPLAY");
  if (!wayland) return false;
  auto runtime = nonempty_env("XDG_RUNTIME_DIR");
  auto target = wayland_probe_target(*wayland, runtime ? std::optional<std::string_view>(*runtime) : std::nullopt);
  if (std::holds_alternative<std::monostate>(target)) {
    kLog.debug("WAYLAND_DISPLAY={} did not parse to a probe target", debug_text::quote(*wayland));
    return false;
  }
  return probe_socket(target);
}

}  // namespace quillmet::display_utils
