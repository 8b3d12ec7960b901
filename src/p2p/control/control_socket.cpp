/*
 * Runs the daemon's Unix-domain control socket and the client that talks to it.
 * start_control_server binds and restricts the socket, then hands the listener to a detached
 * thread running serve, which accepts one connection at a time. For each one, serve_connection
 * checks the caller's user, reads a single request line, parses it with parse_request_line and
 * answers with build_response. Queries are answered from the shared atomics, the cache and the
 * transfer history; user commands are queued for the daemon and acknowledged at once.
 * send_control_command is the client side: one line out, then everything the server writes until
 * it closes.
 */
#include "p2p/control/control_socket.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/text.hpp"
#include "content.hpp"
#include "diagnostics/fatal.hpp"
#include "logging/log.hpp"
#include "p2p/control/cache.hpp"
#include "runtime_defaults.hpp"

namespace quillmet::p2p::control {

// Every alternative carries a text member, so one generic visitor serves all three.
const std::string& ControlWireResponse::text() const {
  return std::visit([](const auto& v) -> const std::string& { return v.text; }, v_);
}

// Ok and Err gain their prefixes and a newline. Raw text gets a newline only when it lacks one, so
// "a\n" stays as it is and "a" becomes "a\n".
std::string ControlWireResponse::to_wire() const {
  if (auto* o = std::get_if<Ok>(&v_)) return "OK: " + o->text + "\n";
  if (auto* e = std::get_if<Err>(&v_)) return "ERR: " + e->text + "\n";
  const auto& t = std::get<Raw>(v_).text;
  return (!t.empty() && t.back() == '\n') ? t : t + "\n";
}

// A full queue turns into an ERR reply carrying the queue's text; success_text is sent only once
// the command is queued.
ControlWireResponse queue_peer_command_response(PeerCommand c, std::string success_text) {
  auto r = command::queue_impl(std::move(c));
  if (!r) return ControlWireResponse::err(r.error());
  return ControlWireResponse::ok(std::move(success_text));
}

}  // namespace quillmet::p2p::control

namespace quillmet::p2p::control {
namespace {

constexpr logging::Target kLog{"quillmet::p2p::control::control_socket"};

constexpr std::string_view kAddPeerUsage = "usage: add-peer <name> <addr> [auth_code]";

// Counts running server threads: raised in start_control_server before the thread starts, lowered
// when serve returns or when the thread cannot be started.
std::atomic<int>& live_servers() {
  static std::atomic<int> n{0};
  return n;
}

// Must be called right after the failing call, before anything else can change errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Owns one descriptor and closes it on destruction or reset; a move transfers ownership and leaves
// -1 behind, so each descriptor is closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The path must be non-empty and shorter than sun_path, so the zeroed address keeps a terminating
// NUL; both failures report filename_too_long.
std::expected<sockaddr_un, std::error_code> unix_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.empty() || p.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  }
  std::memcpy(addr.sun_path, p.data(), p.size());
  return addr;
}

// The words of a line, split at white space.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    s = text::trim(s);
    if (s.empty()) return out;
    // space_len_at gives 0 at a byte that starts no white space, so i stops at the first space:
    // "history  sent 5" gives history, sent and 5.
    std::size_t i = 0;
    while (i < s.size() && text::space_len_at(s, i) == 0) ++i;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i);
  }
}

// An unsigned decimal number with an optional leading "+"; none on overflow or other text.
std::optional<std::size_t> parse_count(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::size_t d = static_cast<std::size_t>(c - '0');
    // Checked before multiplying: with d the new digit, v*10+d fits only if v <= (max-d)/10, so a
    // digit that would wrap gives none instead of a wrong count.
    if (v > (std::numeric_limits<std::size_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// keyword_len covers the keyword and its trailing space (copy-to-clipboard's 17 covers only the
// keyword). The trimmed rest of the line, spaces kept, becomes the single argument, so
// "remove-peer my laptop" names "my laptop"; an empty rest gives the usage text.
ParsedRequest rest_command(std::string_view line, std::size_t keyword_len, std::string_view usage,
                           auto make) {
  std::string_view rest = text::trim(line.substr(keyword_len));
  if (rest.empty()) return UsageError{std::string(usage)};
  return ControlCommand{PeerCommand{make(std::string(rest))}};
}

enum class ReadOutcome { Line, TooLong, TimedOut, Failed };

struct ReadResult {
  ReadOutcome outcome;
  std::string line;  // without the newline
};

// Shared by read_request and write_reply, each measuring from its own start.
bool limit_passed(runtime_defaults::Instant start) {
  return runtime_defaults::safe_elapsed(start) >= control_socket::kRequestReadLimit;
}

// Reads up to the first newline or the end of the stream; the time limit is measured on the
// program's monotonic clock, checked between short waits.
ReadResult read_request(int fd) {
  auto start = runtime_defaults::monotonic_now();
  std::string buf;
  char chunk[8192];
  while (true) {
    // A newline already in the buffer ends the read, and bytes after it are dropped. A line of
    // exactly kMaxRequestBytes is accepted; a longer one is refused.
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      if (nl > control_socket::kMaxRequestBytes) return {ReadOutcome::TooLong, {}};
      buf.resize(nl);
      return {ReadOutcome::Line, std::move(buf)};
    }
    // Without a newline, more than kMaxRequestBytes buffered means the line can no longer fit, so
    // the read stops before waiting for more.
    if (buf.size() > control_socket::kMaxRequestBytes) return {ReadOutcome::TooLong, {}};
    if (limit_passed(start)) return {ReadOutcome::TimedOut, {}};
    pollfd p{fd, POLLIN, 0};
    // Waits at most 50 ms so that the time limit is checked again often even when the client sends
    // nothing.
    int r = ::poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) return {ReadOutcome::Failed, {}};
    // A timeout or an interrupted poll loops back to the limit check.
    if (r <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // End of stream without a newline still counts as a whole line, so a client may simply close
    // its write side.
    if (n == 0) {
      if (buf.size() > control_socket::kMaxRequestBytes) return {ReadOutcome::TooLong, {}};
      return {ReadOutcome::Line, std::move(buf)};
    }
    if (n < 0) {
      // The accepted socket is non-blocking, so a wakeup with nothing to read shows as EAGAIN and
      // the loop waits again.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return {ReadOutcome::Failed, {}};
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// Writes the whole reply; gives up on any error other than an interruption, or when the client
// stops reading for longer than the read limit.
void write_reply(int fd, std::string_view reply) {
  auto start = runtime_defaults::monotonic_now();
  while (!reply.empty()) {
    // MSG_NOSIGNAL keeps a closed client from raising SIGPIPE in the daemon; the failure comes
    // back from send instead.
    ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (n > 0) {
      reply.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full socket buffer is waited out in 50 ms steps, but only until the read limit has passed
    // since the reply began.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (limit_passed(start)) return;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    // send returning 0, or any other error, ends the reply without a log line.
    return;
  }
}

void serve_connection(int fd, const ControlServerValues& values) {
  // Only processes running as the daemon's own effective user may use the socket; any other gets
  // no reply, and the connection closes when serve drops it.
  if (!control_socket::peer_runs_as(fd, ::geteuid())) {
    kLog.warn("Control socket refused a connection from another user");
    return;
  }
  ReadResult read = read_request(fd);
  switch (read.outcome) {
    case ReadOutcome::Failed:
      return;
    case ReadOutcome::TimedOut:
      kLog.warn("Control socket client sent no request line within {}s", control_socket::kRequestReadLimit.count());
      return;
    case ReadOutcome::TooLong:
      kLog.warn("Control socket request longer than {} bytes refused", control_socket::kMaxRequestBytes);
      write_reply(fd, ControlWireResponse::err(fmt::format("request line too long (limit {} bytes)",
                                                           control_socket::kMaxRequestBytes))
                          .to_wire());
      return;
    case ReadOutcome::Line:
      break;
  }
  // A line that is not valid UTF-8 gets no reply at all.
  if (!is_valid_utf8(read.line)) return;
  // Trimmed so that white space around the request still matches the exact comparisons in
  // parse_request_line.
  ParsedRequest request = control_socket::parse_request_line(text::trim(read.line));
  write_reply(fd, control_socket::build_response(request, values).to_wire());
}

void serve(Fd listener, std::filesystem::path path, ControlServerValues values) {
  diagnostics::fatal::install_thread_alt_stack_best_effort();
  kLog.info("Control socket listening on {}", path.string());
  // running is checked after each poll of at most 100 ms, so clearing it stops the thread within
  // about that time plus any connection being served.
  while (values.running->load()) {
    pollfd p{listener.get(), POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r <= 0) {
      // A poll failure other than an interruption sleeps 100 ms before trying again, so the loop
      // does not spin.
      if (r < 0 && errno != EINTR) ::poll(nullptr, 0, 100);
      continue;
    }
    // Accepted sockets are non-blocking so that read_request and write_reply can keep their time
    // limits; connections are served one after another on this thread.
    Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn.get() < 0) {
      // The listener is non-blocking, so a client that left between poll and accept shows as
      // EAGAIN rather than blocking the loop.
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      kLog.warn("Control socket accept error: {}", os_error_text(last_error()));
      continue;
    }
    serve_connection(conn.get(), values);
  }
  // The live count drops only after the socket file is removed, so a count of zero means no server
  // thread still owns a socket file.
  listener.reset();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  kLog.debug("Control socket closed");
  live_servers().fetch_sub(1);
}

}  // namespace

namespace control_socket {

// Keywords match whole and with case; anything not recognised, an empty line included, becomes
// UnknownCommand carrying the line.
ParsedRequest parse_request_line(std::string_view line) {
  if (line.empty()) return UnknownCommand{""};
  if (line == "pause") return ControlCommand{PeerCommand{cmd::PauseSync{}}};
  if (line == "resume") return ControlCommand{PeerCommand{cmd::ResumeSync{}}};
  if (line == "toggle") return ControlCommand{PeerCommand{cmd::ToggleSync{}}};
  if (line == "status") return ControlCommand{ControlCommand::Status{}};
  if (line == "list-peers") return ControlCommand{ControlCommand::ListPeers{}};
  if (line == "history" || line.starts_with("history ")) {
    auto w = words(line);
    ControlCommand::History h;
    // "history" alone gives every kind and 20 entries, and "history all 7" gives every kind and 7.
    // A third word that is no count, as in "history sent x", falls back to 20; words after the
    // third are ignored.
    if (w.size() >= 2 && w[1] != "all") h.filter = std::string(w[1]);
    if (w.size() >= 3) h.limit = parse_count(w[2]).value_or(20);
    return ControlCommand{h};
  }
  if (line.starts_with("add-peer ")) {
    auto w = words(line);
    // Needs the keyword, a name and an address; a fourth word is the auth code and further words
    // are dropped, so neither name nor address can hold spaces.
    if (w.size() < 3) return UsageError{std::string(kAddPeerUsage)};
    cmd::Add add{std::string(w[1]), std::string(w[2]), std::nullopt};
    if (w.size() >= 4) add.auth_code = std::string(w[3]);
    return ControlCommand{PeerCommand{std::move(add)}};
  }
  if (line.starts_with("remove-peer ")) {
    return rest_command(line, 12, "usage: remove-peer <name>", [](std::string s) { return cmd::Remove{std::move(s)}; });
  }
  if (line.starts_with("add-uri ")) {
    return rest_command(line, 8, "usage: add-uri <uri>", [](std::string s) { return cmd::AddFromUri{std::move(s)}; });
  }
  if (line.starts_with("retry-transfer ")) {
    return rest_command(line, 15, "usage: retry-transfer <file_path>",
                        [](std::string s) { return cmd::RetryTransferPath{std::move(s)}; });
  }
  // The bare keyword is matched too, so it reaches the usage reply rather than UnknownCommand.
  if (line == "copy-to-clipboard" || line.starts_with("copy-to-clipboard ")) {
    return rest_command(line, 17, "usage: copy-to-clipboard <text>",
                        [](std::string s) { return cmd::CopyTextAndBroadcast{std::move(s)}; });
  }
  return UnknownCommand{std::string(line)};
}

// Parse errors become ERR replies, queries are answered at once in Raw form without an OK prefix,
// and user commands are queued.
ControlWireResponse build_response(const ParsedRequest& request, const ControlServerValues& values) {
  if (const auto* u = std::get_if<UsageError>(&request)) return ControlWireResponse::err(u->text);
  if (const auto* u = std::get_if<UnknownCommand>(&request)) {
    kLog.warn("Unknown control command: {}", u->line);
    return ControlWireResponse::err(fmt::format("unknown command '{}'", u->line));
  }
  const auto& command = std::get<ControlCommand>(request);
  if (std::holds_alternative<ControlCommand::Status>(command.value)) {
    return ControlWireResponse::raw(status_text(values.sync_enabled->load(), values.connected_peers->load(),
                                                values.total_peers->load(), values.last_sync_secs->load()));
  }
  if (std::holds_alternative<ControlCommand::ListPeers>(command.value)) {
    return ControlWireResponse::raw(peer_lines(cache::get_peer_list()));
  }
  if (const auto* h = std::get_if<ControlCommand::History>(&command.value)) {
    // The view points into h->filter, which lives until the get_history call returns.
    auto filter = h->filter ? std::optional<std::string_view>(*h->filter) : std::nullopt;
    return ControlWireResponse::raw(history_lines(transfers::get_history(filter, h->limit)));
  }
  PeerCommand pc = std::get<PeerCommand>(command.value);
  // Only commands that parse_request_line can produce have a success text; any other kind arriving
  // here is logged and refused without being queued.
  std::optional<std::string> ok = std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, cmd::Add>) {
          return fmt::format("added peer {} ({}){}", v.name, v.addr, v.auth_code ? " with auth" : "");
        } else if constexpr (std::is_same_v<T, cmd::Remove>) {
          return fmt::format("removed peer {}", v.name);
        } else if constexpr (std::is_same_v<T, cmd::AddFromUri>) {
          return std::string("queued URI for processing");
        } else if constexpr (std::is_same_v<T, cmd::RetryTransferPath>) {
          return fmt::format("retry queued for {}", v.file_path);
        } else if constexpr (std::is_same_v<T, cmd::CopyTextAndBroadcast> || std::is_same_v<T, cmd::BroadcastText>) {
          return std::string("copy queued");
        } else if constexpr (std::is_same_v<T, cmd::PauseSync>) {
          return std::string("pause queued");
        } else if constexpr (std::is_same_v<T, cmd::ResumeSync>) {
          return std::string("resume queued");
        } else if constexpr (std::is_same_v<T, cmd::ToggleSync>) {
          return std::string("toggle queued");
        } else {
          return std::nullopt;
        }
      },
      pc);
  if (!ok) {
    kLog.warn("Unsupported typed control command for wire adapter: {}", debug_string(pc));
    return ControlWireResponse::err("unsupported control command for socket adapter");
  }
  return queue_peer_command_response(std::move(pc), std::move(*ok));
}

// Ages round down to the largest whole unit: 125 s gives "2m ago" and 7200 s gives "2h ago". A
// last_sync of 0 reads "never", and one later than now, as after the clock steps back, reads "just
// now".
std::string status_text(bool sync_enabled, std::uint64_t connected, std::uint64_t total, std::uint64_t last_sync) {
  std::string age;
  std::uint64_t now = runtime_defaults::now_unix_secs();
  if (last_sync == 0) {
    age = "never";
  } else if (now < last_sync) {
    age = "just now";
  } else {
    std::uint64_t d = now - last_sync;
    if (d < 60) age = fmt::format("{}s ago", d);
    else if (d < 3600) age = fmt::format("{}m ago", d / 60);
    else if (d < 86400) age = fmt::format("{}h ago", d / 3600);
    else age = fmt::format("{}d ago", d / 86400);
  }
  return fmt::format("sync: {}\npeers: {}/{}\nlast_sync: {}\n", sync_enabled ? "enabled" : "paused", connected, total,
                     age);
}

// Any status other than Online or Connecting shows as disconnected.
std::string peer_lines(const std::vector<v2::daemon::FullPeerInfo>& peers) {
  if (peers.empty()) return "No peers configured\n";
  std::string out;
  for (const auto& p : peers) {
    std::string_view status = "disconnected";
    if (p.status == v2::daemon::PeerStatus::Online) status = "connected";
    else if (p.status == v2::daemon::PeerStatus::Connecting) status = "connecting";
    out += fmt::format("{}: {} ({})\n", p.name, p.address, status);
  }
  return out;
}

// Binary units with one decimal place: 1536 gives "1.5 KB", and 1023 gives "1023 B".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  auto b = static_cast<double>(bytes);
  if (bytes < kKb) return fmt::format("{} B", bytes);
  if (bytes < kMb) return fmt::format("{:.1f} KB", b / static_cast<double>(kKb));
  if (bytes < kGb) return fmt::format("{:.1f} MB", b / static_cast<double>(kMb));
  return fmt::format("{:.1f} GB", b / static_cast<double>(kGb));
}

// Time of day is the Unix timestamp modulo one day, so it is UTC: 3725 s into the day prints
// 01:02:05. A zero size and the status "completed" are left out; "sent" and "sending" show ->, any
// other direction <-.
std::string history_lines(const std::vector<HistoryEntry>& rows) {
  if (rows.empty()) return "No history entries\n";
  std::string out;
  for (const auto& h : rows) {
    std::uint64_t day = h.timestamp % 86400;
    bool outgoing = h.direction == "sent" || h.direction == "sending";
    std::string size = h.size_bytes == 0 ? std::string() : " (" + size_text(h.size_bytes) + ")";
    std::string status = h.status == "completed" ? std::string() : " [" + h.status + "]";
    out += fmt::format("{:02}:{:02}:{:02} {} {} {}{}{}\n", day / 3600, day / 60 % 60, day % 60, outgoing ? "->" : "<-",
                       h.peer_name, h.name, size, status);
  }
  return out;
}

// Reads the connecting process's credentials with SO_PEERCRED; a failed or short read counts as a
// different user.
bool peer_runs_as(int fd, uid_t uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == uid;
}

int live_servers_for_test() { return live_servers().load(); }

}  // namespace control_socket

// Returns once the socket is listening; serving goes on in a detached thread until running becomes
// false. The five atomics are shared with the caller, which updates the status values and stops
// the server.
std::expected<void, std::error_code> start_control_server(
    const std::filesystem::path& socket_path, std::shared_ptr<std::atomic<bool>> sync_enabled,
    std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<std::atomic<std::uint64_t>> connected_peers,
    std::shared_ptr<std::atomic<std::uint64_t>> total_peers,
    std::shared_ptr<std::atomic<std::uint64_t>> last_sync_secs) {
  // A newly started daemon takes the path over from an older one.
  ::unlink(socket_path.c_str());
  auto addr = unix_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return std::unexpected(last_error());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(last_error());
  }
  // Private before it listens: until listen() nobody can connect, so no other user ever gets in.
  if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listener.get(), SOMAXCONN) != 0 ||
      ::fcntl(listener.get(), F_SETFL, ::fcntl(listener.get(), F_GETFL) | O_NONBLOCK) != 0) {
    // Captured before unlink can overwrite errno; the half-set-up socket file is removed so that a
    // failed start leaves no path behind.
    auto ec = last_error();
    ::unlink(socket_path.c_str());
    return std::unexpected(ec);
  }
  ControlServerValues values{std::move(sync_enabled), std::move(running), std::move(connected_peers),
                             std::move(total_peers), std::move(last_sync_secs)};
  // Raised before the thread starts, so serve's decrement never comes first.
  live_servers().fetch_add(1);
  try {
    // The listener and values move into the thread, which closes the socket and removes the path
    // when it stops.
    std::thread(serve, std::move(listener), socket_path, std::move(values)).detach();
  } catch (const std::system_error& e) {
    // Undoes the count and removes the socket file when the thread cannot be started.
    live_servers().fetch_sub(1);
    ::unlink(socket_path.c_str());
    return std::unexpected(e.code());
  }
  return {};
}

std::expected<std::string, std::error_code> send_control_command(const std::filesystem::path& socket_path,
                                                                 std::string_view line,
                                                                 std::chrono::milliseconds read_limit) {
  auto addr = unix_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(last_error());
  }
  // Splits the limit into whole seconds and microseconds for SO_RCVTIMEO: 1500 ms gives 1 s and
  // 500000 µs. A zero limit sets no timeout, so recv then waits until the server closes.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(read_limit);
  timeval tv{static_cast<time_t>(secs.count()),
             static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(read_limit - secs).count())};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(last_error());
  std::string request = std::string(line) + "\n";
  std::string_view rest = request;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a server that has closed into an error return rather than SIGPIPE.
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string reply;
  char chunk[8192];
  while (true) {
    ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    // The server closes after its one reply, so end of stream marks the end of the reply.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // the server went silent
      return std::unexpected(last_error());
    }
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  // Checked on the whole reply, since a chunk boundary can split a multi-byte character; a reply
  // cut short by the timeout is checked the same way.
  if (!is_valid_utf8(reply)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return reply;
}

}  // namespace quillmet::p2p::control
