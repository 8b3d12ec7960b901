#pragma once
// Whether a graphical display can be reached right now: DISPLAY and WAYLAND_DISPLAY are parsed
// into a socket address and actually connected to (no protocol bytes are exchanged).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillmet::display_utils {

struct UnixSocket {
  std::string path;
  bool operator==(const UnixSocket&) const = default;
};
struct TcpEndpoint {
  std::string host;
  std::uint32_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};
using ProbeTarget = std::variant<std::monostate, UnixSocket, TcpEndpoint>;

bool x11_display_available();
bool wayland_display_available();

// The value of an environment variable when it is set, valid text and not blank; untrimmed.
std::optional<std::string> nonempty_env(const char* name);

// The probe targets that the two checks derive from their variables (monostate: unparsable).
ProbeTarget x11_probe_target(std::string_view display);
ProbeTarget wayland_probe_target(std::string_view wayland_display, std::optional<std::string_view> runtime_dir);

bool probe_socket(const ProbeTarget& target);

}  // namespace quillmet::display_utils
