#pragma once
// The headless daemon's control socket: one request line per connection, one reply.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "p2p/control/command.hpp"
#include "p2p/control/transfers.hpp"
#include "p2p/v2/daemon/peer_snapshot.hpp"

namespace quillmet::p2p::control {

class ControlWireResponse {
 public:
  struct Ok { std::string text; };
  struct Err { std::string text; };
  struct Raw { std::string text; };

  static ControlWireResponse ok(std::string t) { return ControlWireResponse(Ok{std::move(t)}); }
  static ControlWireResponse err(std::string t) { return ControlWireResponse(Err{std::move(t)}); }
  static ControlWireResponse raw(std::string t) { return ControlWireResponse(Raw{std::move(t)}); }

  bool is_ok() const { return std::holds_alternative<Ok>(v_); }
  bool is_err() const { return std::holds_alternative<Err>(v_); }
  const std::string& text() const;

  // "OK: {}\n", "ERR: {}\n", or the raw text with a line end ensured.
  std::string to_wire() const;

 private:
  explicit ControlWireResponse(std::variant<Ok, Err, Raw> v) : v_(std::move(v)) {}
  std::variant<Ok, Err, Raw> v_;
};

// Queues the command; the success text as an ok reply, or the queue's error as an error reply.
ControlWireResponse queue_peer_command_response(PeerCommand c, std::string success_text);

// What one request line asks for.
struct UsageError {
  std::string text;
  bool operator==(const UsageError&) const = default;
};
struct UnknownCommand {
  std::string line;
  bool operator==(const UnknownCommand&) const = default;
};
using ParsedRequest = std::variant<ControlCommand, UsageError, UnknownCommand>;

// The values the daemon shares with the server; the server only reads them.
struct ControlServerValues {
  std::shared_ptr<std::atomic<bool>> sync_enabled;
  std::shared_ptr<std::atomic<bool>> running;  // the server stops when it turns false
  std::shared_ptr<std::atomic<std::uint64_t>> connected_peers;
  std::shared_ptr<std::atomic<std::uint64_t>> total_peers;
  std::shared_ptr<std::atomic<std::uint64_t>> last_sync_secs;  // Unix seconds; 0 is never
};

namespace control_socket {

// The socket accepts commands that write the clipboard, add peers and send files, so a
// client must not be able to hold the single server thread or make it buffer without end.
inline constexpr std::size_t kMaxRequestBytes = 1 << 20;
inline constexpr std::chrono::seconds kRequestReadLimit{5};
inline constexpr std::chrono::seconds kClientReadLimit{5};

ParsedRequest parse_request_line(std::string_view line);
ControlWireResponse build_response(const ParsedRequest& request, const ControlServerValues& values);

std::string status_text(bool sync_enabled, std::uint64_t connected, std::uint64_t total, std::uint64_t last_sync_secs);
std::string peer_lines(const std::vector<v2::daemon::FullPeerInfo>& peers);
std::string history_lines(const std::vector<HistoryEntry>& rows);
std::string size_text(std::uint64_t bytes);  // "1023 B", "1.5 KB", ...

// Whether the process at the other end of a connected Unix socket runs as `uid`.
bool peer_runs_as(int fd, uid_t uid);

// Tests only: serving threads that have not ended yet.
int live_servers_for_test();

}  // namespace control_socket

// Takes over the path (a file already there is removed), listens and serves on one detached
// thread until the running flag turns false; the socket file is private to this user.
std::expected<void, std::error_code> start_control_server(
    const std::filesystem::path& socket_path, std::shared_ptr<std::atomic<bool>> sync_enabled,
    std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<std::atomic<std::uint64_t>> connected_peers,
    std::shared_ptr<std::atomic<std::uint64_t>> total_peers,
    std::shared_ptr<std::atomic<std::uint64_t>> last_sync_secs);

// Sends one request line (no newline) and returns the whole reply; what arrived so far when the
// server goes silent for `read_limit`.
std::expected<std::string, std::error_code> send_control_command(
    const std::filesystem::path& socket_path, std::string_view line,
    std::chrono::milliseconds read_limit = control_socket::kClientReadLimit);

}  // namespace quillmet::p2p::control
