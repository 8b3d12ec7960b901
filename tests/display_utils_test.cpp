/*
 * Checks how DISPLAY and WAYLAND_DISPLAY strings become probe targets, and whether the
 * availability checks succeed only when something is actually listening. A target is a Unix socket
 * path, a TCP endpoint, or std::monostate when the string does not parse. Listener opens a real
 * listening socket so the probes have something to connect to. The environment variables are set
 * through ScopedEnv, so each block restores them when it ends.
 */
#include "display_utils.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "support/fake_tools/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::display_utils {
namespace {

using test::ScopedEnv;

// Move-only owner of a listening socket. The default constructor is private, so only the two
// factories create one, and the descriptor is closed when the object dies.
class Listener {
 public:
  static Listener unix_at(const std::filesystem::path& path) {
    Listener l;
    l.fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The value-initialised address is all zero and at most size minus one bytes are copied, so
    // sun_path always keeps its terminating zero.
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    // EXPECT rather than ASSERT: a failed bind is recorded, but the listener is still returned and
    // the later probe assertions report the effect.
    EXPECT_EQ(::bind(l.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(l.fd_, 4), 0);
    return l;
  }
  // sin_port is left zero by the value-initialisation, so the kernel picks a free loopback port;
  // getsockname then reads back the port it chose.
  static Listener tcp_loopback() {
    Listener l;
    l.fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(l.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(l.fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&a), &len);
    l.port_ = ntohs(a.sin_port);
    return l;
  }
  // Exchanging in -1 leaves the moved-from object with nothing to close, so the descriptor is
  // closed exactly once. This constructor is what lets the factories return by value.
  Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  Listener() = default;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(DisplayProbe, X11TargetsFromDisplay) {
  // The TCP port is 6000 plus the display number, for example "localhost:10.0" gives 6010, and any
  // screen suffix is dropped. Surrounding blanks are trimmed. "unix/:2" names the local socket,
  // while "unix:0" is a TCP host called "unix". A leading '+' is accepted but '-' is not. A number
  // that overflows, or whose 6000+n does not fit, yields monostate.
  struct Case {
    const char* display;
    ProbeTarget want;
  } cases[] = {
      {":0", UnixSocket{"/tmp/.X11-unix/X0"}},
      {":0.0", UnixSocket{"/tmp/.X11-unix/X0"}},
      {":1.0", UnixSocket{"/tmp/.X11-unix/X1"}},
      {"  :3  ", UnixSocket{"/tmp/.X11-unix/X3"}},
      {"unix/:2", UnixSocket{"/tmp/.X11-unix/X2"}},
      {"unix:0", TcpEndpoint{"unix", 6000}},
      {"localhost:10.0", TcpEndpoint{"localhost", 6010}},
      {"[::1]:0", TcpEndpoint{"[::1]", 6000}},
      {":", std::monostate{}},
      {":abc", std::monostate{}},
      {"host:", std::monostate{}},
      {":4294967296", std::monostate{}},
      {"h:4294967295", std::monostate{}},  // 6000 + n does not fit
      {"nocolon", std::monostate{}},
      {":-1", std::monostate{}},
      {":+1", UnixSocket{"/tmp/.X11-unix/X1"}},
      {":+", std::monostate{}},
  };
  // The display string is streamed on failure so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(x11_probe_target(c.display), c.want) << c.display;
}

// A relative name is joined to the runtime directory, with both trimmed. An absolute name ignores
// the directory. A relative name with no directory gives no target.
TEST(DisplayProbe, WaylandTargets) {
  EXPECT_EQ(wayland_probe_target("wayland-0", std::string_view("/run/user/1000")),
            ProbeTarget(UnixSocket{"/run/user/1000/wayland-0"}));
  EXPECT_EQ(wayland_probe_target(" wayland-1 ", std::string_view(" /run/x ")), ProbeTarget(UnixSocket{"/run/x/wayland-1"}));
  EXPECT_EQ(wayland_probe_target("/abs/sock", std::string_view("/run/user/1000")), ProbeTarget(UnixSocket{"/abs/sock"}));
  EXPECT_EQ(wayland_probe_target("wayland-0", std::nullopt), ProbeTarget(std::monostate{}));
}

// A blank DISPLAY is a quiet "no display". A value that is set but does not parse returns false
// and also leaves a Debug line.
TEST(DisplayProbe, BlankOrUnparsableDisplayIsFalseAndOnlyUnparsableLogs) {
  logging::Capture log;
  {
    ScopedEnv d("DISPLAY", "   ");
    EXPECT_FALSE(x11_display_available());
  }
  EXPECT_TRUE(log.lines().empty());
  {
    ScopedEnv d("DISPLAY", ":abc");
    EXPECT_FALSE(x11_display_available());
  }
  EXPECT_TRUE(log.contains(logging::Level::Debug, "DISPLAY=\":abc\" did not parse to a probe target"));
  {
    ScopedEnv w("WAYLAND_DISPLAY", "wayland-0");
    // nullopt unsets XDG_RUNTIME_DIR, so the relative name "wayland-0" cannot be resolved.
    ScopedEnv x("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_FALSE(wayland_display_available());
  }
  EXPECT_TRUE(log.contains(logging::Level::Debug, "WAYLAND_DISPLAY=\"wayland-0\" did not parse to a probe target"));
}

// The same socket is reached first through the runtime directory and then through an absolute
// WAYLAND_DISPLAY, which must win over a bogus directory.
TEST(DisplayProbe, ConnectsToWhatTheVariablesName) {
  test::TempDir dir;
  auto sock = dir / "wayland-test";
  {
    ScopedEnv w("WAYLAND_DISPLAY", "wayland-test");
    ScopedEnv x("XDG_RUNTIME_DIR", dir.path().string());
    EXPECT_FALSE(wayland_display_available());  // nothing there yet
    auto listener = Listener::unix_at(sock);
    EXPECT_TRUE(wayland_display_available());
    ScopedEnv abs("WAYLAND_DISPLAY", sock.string());
    ScopedEnv other("XDG_RUNTIME_DIR", "/nonexistent");
    EXPECT_TRUE(wayland_display_available());
  }
  // A socket file that nobody listens on any more.
  EXPECT_FALSE(probe_socket(UnixSocket{sock.string()}));
  // 200 bytes exceeds sun_path, so the probe fails instead of connecting to a shortened path.
  EXPECT_FALSE(probe_socket(UnixSocket{std::string(200, 'x')}));  // too long for an address
  EXPECT_FALSE(probe_socket(std::monostate{}));

  auto tcp = Listener::tcp_loopback();
  ASSERT_GT(tcp.port(), 6000);
  ScopedEnv d("DISPLAY", fmt::format("127.0.0.1:{}", tcp.port() - 6000));
  EXPECT_TRUE(x11_display_available());
  // 70000 is beyond the 16-bit port range, so the probe reports false.
  EXPECT_FALSE(probe_socket(TcpEndpoint{"127.0.0.1", 70000}));
}

}  // namespace
}  // namespace quillmet::display_utils
