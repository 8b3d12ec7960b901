/*
 * Tests the control server over a real Unix socket in a temp directory. start_control_server binds
 * the path taken from QUILLMET_SOCKET and runs a thread that reads the first line of each
 * connection, queues peer commands for the daemon and writes a text reply; send_control_command is
 * the client side. The fixture owns the shared atomics the server reads for status, and clears
 * every process-wide store (command queue, cache, transfers, activity) before and after each test.
 * stop() clears running and waits for the server thread to end, so a test can start again on the
 * same path. Other tests call the text builders and the line parser directly.
 */
#include "p2p/control/control_socket.hpp"

#include <fstream>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "p2p/control/activity.hpp"
#include "p2p/control/cache.hpp"
#include "paths/paths.hpp"
#include "support/clock.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::p2p::control {
namespace {

using namespace std::chrono_literals;
using control_socket::kMaxRequestBytes;

constexpr std::uint64_t kNowSecs = 1'767'225'600;  // the manual clock's start

// Drains the global queue, returning whatever the server queued since the last call.
std::vector<PeerCommand> take_queued() { return GlobalCommandSource().take_commands(); }

// A raw connection, for clients that misbehave.
int connect_raw(const std::filesystem::path& path) {
  // SOCK_CLOEXEC keeps the descriptor from being inherited across an exec.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most sun_path minus one byte, so the zeroed last byte of addr always ends the path.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Returns -1 when nothing listens at the path; callers check the result with ASSERT_GE.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    // Reads until the peer closes (0) or an error such as a reset (-1), and returns whatever
    // arrived. An empty result means no reply byte came.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

class ControlSocketTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::ScopedEnv env;
  std::filesystem::path socket;
  // Both flags start true and all three counters start at 0. A fresh server therefore reports sync
  // enabled, 0/0 peers and a last sync of never, and it keeps running until stop.
  ControlServerValues values{std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<bool>>(true),
                             std::make_shared<std::atomic<std::uint64_t>>(0),
                             std::make_shared<std::atomic<std::uint64_t>>(0),
                             std::make_shared<std::atomic<std::uint64_t>>(0)};

  ControlSocketTest() {
    // The socket and the config directory both point into the temp folder, and
    // paths::control_socket_path then resolves the socket path from that environment.
    env.set("QUILLMET_SOCKET", (tmp / "q.sock").string()).set("QUILLMET_CONFIG_DIR", (tmp / "cfg").string());
    socket = paths::control_socket_path();
    reset_shared();
  }
  ~ControlSocketTest() override {
    // Stopping first means the server thread has ended before the shared stores are cleared.
    stop();
    reset_shared();
  }

  static void reset_shared() {
    command::clear_for_test();
    cache::reset_for_test();
    transfers::reset_for_test();
    activity::reset_for_test();
  }

  std::expected<void, std::error_code> start() {
    return start_control_server(socket, values.sync_enabled, values.running, values.connected_peers,
                                values.total_peers, values.last_sync_secs);
  }

  // Stops the server and waits until its thread has ended.
  void stop() {
    values.running->store(false);
    // Polls up to 500 times at 10 ms each, about five seconds, for the live server count to reach
    // 0. The ASSERT fails the test if the thread is still running after that.
    for (int i = 0; i < 500 && control_socket::live_servers_for_test() > 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(control_socket::live_servers_for_test(), 0);
  }

  // The .value() call throws on a client error, such as finding no server at the path.
  std::string send(std::string_view line) { return send_control_command(socket, line).value(); }
};

TEST_F(ControlSocketTest, RepliesToEveryRequestKind) {
  struct Case {
    std::string request;
    std::string reply;
    std::optional<PeerCommand> queued;
  };
  // Surrounding spaces are trimmed, and command words are case sensitive. add-peer takes an
  // optional third word as the auth code and ignores any further words. Bare add-peer and
  // remove-peer are reported as unknown, while bare copy-to-clipboard gets a usage error. Inner
  // spaces in text and peer names are kept.
  std::vector<Case> cases = {
      {"status", "sync: enabled\npeers: 0/0\nlast_sync: never\n", std::nullopt},
      {"add-peer n a", "OK: added peer n (a)\n", cmd::Add{"n", "a", std::nullopt}},
      {"add-peer n a secret extra", "OK: added peer n (a) with auth\n", cmd::Add{"n", "a", "secret"}},
      {"add-peer n", "ERR: usage: add-peer <name> <addr> [auth_code]\n", std::nullopt},
      {"add-peer", "ERR: unknown command 'add-peer'\n", std::nullopt},
      {"remove-peer", "ERR: unknown command 'remove-peer'\n", std::nullopt},
      {"remove-peer my laptop", "OK: removed peer my laptop\n", cmd::Remove{"my laptop"}},
      {"copy-to-clipboard", "ERR: usage: copy-to-clipboard <text>\n", std::nullopt},
      {"copy-to-clipboard  two  words ", "OK: copy queued\n", cmd::CopyTextAndBroadcast{"two  words"}},
      {"add-uri quillmet://x", "OK: queued URI for processing\n", cmd::AddFromUri{"quillmet://x"}},
      {"retry-transfer /tmp/a b", "OK: retry queued for /tmp/a b\n", cmd::RetryTransferPath{"/tmp/a b"}},
      {"  pause  ", "OK: pause queued\n", cmd::PauseSync{}},
      {"PAUSE", "ERR: unknown command 'PAUSE'\n", std::nullopt},
      {"resume", "OK: resume queued\n", cmd::ResumeSync{}},
      {"toggle", "OK: toggle queued\n", cmd::ToggleSync{}},
      {"", "ERR: unknown command ''\n", std::nullopt},
      {"frobnicate now", "ERR: unknown command 'frobnicate now'\n", std::nullopt},
      {"list-peers", "No peers configured\n", std::nullopt},
      {"history", "No history entries\n", std::nullopt},
  };
  ASSERT_TRUE(start().has_value());
  logging::Capture log;
  for (const auto& c : cases) {
    // Each request opens a new connection, and the queue is drained after each one, so every case
    // sees only its own command.
    EXPECT_EQ(send(c.request), c.reply) << "request: '" << c.request << "'";
    auto queued = take_queued();
    if (c.queued) {
      ASSERT_EQ(queued.size(), 1u) << c.request;
      EXPECT_EQ(queued[0], *c.queued) << c.request;
    } else {
      EXPECT_TRUE(queued.empty()) << c.request;
    }
  }
  EXPECT_TRUE(log.contains(logging::Level::Warn, "Unknown control command: frobnicate now"));
  // The whole captured log is searched, so no message anywhere may contain the auth code.
  EXPECT_FALSE(log.contains("secret"));  // the auth code is never echoed
}

TEST_F(ControlSocketTest, StatusListAndHistoryReadTheSharedValues) {
  test::ScopedManualClock clock;
  values.sync_enabled->store(false);
  values.connected_peers->store(2);
  values.total_peers->store(3);
  // 125 seconds before the clock's time; ages round down to whole units, so this shows as "2m
  // ago".
  values.last_sync_secs->store(kNowSecs - 125);
  auto online = v2::daemon::FullPeerInfo::builder("desk", "10.0.0.2:9000").build();
  online.status = v2::daemon::PeerStatus::Online;
  auto connecting = v2::daemon::FullPeerInfo::builder("phone", "10.0.0.3:9000").build();
  connecting.status = v2::daemon::PeerStatus::Connecting;
  auto offline = v2::daemon::FullPeerInfo::builder("tv", "10.0.0.4:9000").build();
  cache::update_peer_list({online, connecting, offline});
  // 1536 bytes shows as "1.5 KB". The second event, recorded a second later, has no size, so its
  // line has no size part.
  activity::add_activity_event_full(ActivityEventType::SyncSent, "hello", "desk", std::nullopt, 1536, std::nullopt);
  clock->advance(1s);
  activity::add_activity_event_with_path(ActivityEventType::FileReceived, "b.png", "phone", "image/png", std::nullopt,
                                         std::nullopt, std::nullopt);

  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(send("status"), "sync: paused\npeers: 2/3\nlast_sync: 2m ago\n");
  EXPECT_EQ(send("list-peers"),
            "desk: 10.0.0.2:9000 (connected)\nphone: 10.0.0.3:9000 (connecting)\ntv: 10.0.0.4:9000 (disconnected)\n");
  // History lists newest first, with clock time as HH:MM:SS, "->" for the sent event and "<-" for
  // the received one. The images filter keeps only the image/png event, a limit of 1 keeps just
  // the newest event, and 0 yields no entries.
  EXPECT_EQ(send("history"), "00:00:01 <- phone b.png\n00:00:00 -> desk hello (1.5 KB)\n");
  EXPECT_EQ(send("history images 5"), "00:00:01 <- phone b.png\n");
  EXPECT_EQ(send("history all 1"), "00:00:01 <- phone b.png\n");
  EXPECT_EQ(send("history all 0"), "No history entries\n");
}

TEST(ControlSocketTextTest, StatusAgeOfTheLastSync) {
  test::ScopedManualClock clock;
  struct Case {
    std::uint64_t last_sync;
    std::string age;
  };
  // 0 means never, and a time after the clock's now reads "just now". Otherwise the age is floored
  // to the largest whole unit of seconds, minutes, hours or days; for example 3599 s is 59m and
  // 86399 s is 23h.
  std::vector<Case> cases = {
      {0, "never"},           {kNowSecs + 10, "just now"}, {kNowSecs, "0s ago"},
      {kNowSecs - 59, "59s ago"}, {kNowSecs - 60, "1m ago"},   {kNowSecs - 3599, "59m ago"},
      {kNowSecs - 3600, "1h ago"}, {kNowSecs - 86399, "23h ago"}, {kNowSecs - 3 * 86400, "3d ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control_socket::status_text(true, 1, 4, c.last_sync),
              "sync: enabled\npeers: 1/4\nlast_sync: " + c.age + "\n");
  }
}

TEST(ControlSocketTextTest, HistoryLines) {
  // Builds a history row with a fixed peer and name, so that only time, direction, size and status
  // vary between cases.
  auto row = [](std::uint64_t ts, std::string direction, std::uint64_t size, std::string status) {
    HistoryEntry h;
    h.timestamp = ts;
    h.direction = std::move(direction);
    h.peer_name = "p";
    h.name = "n";
    h.size_bytes = size;
    h.status = std::move(status);
    return h;
  };
  struct Case {
    HistoryEntry row;
    std::string line;
  };
  // The clock time is the timestamp modulo one day, so 86400 + 3661 shows as 01:01:01. "sent" and
  // "sending" give "->", while "received" and "receiving" give "<-". A size of 0 is left out,
  // sizes below 1024 show in bytes, and larger ones show in KB, MB or GB with one decimal. Any
  // status other than completed is appended in brackets.
  std::vector<Case> cases = {
      {row(0, "sent", 0, "completed"), "00:00:00 -> p n\n"},
      {row(86400 + 3661, "sending", 1536, "completed"), "01:01:01 -> p n (1.5 KB)\n"},
      {row(86399, "received", 1023, "failed"), "23:59:59 <- p n (1023 B) [failed]\n"},
      {row(60, "receiving", 1024, "in_progress"), "00:01:00 <- p n (1.0 KB) [in_progress]\n"},
      {row(1, "sent", 5 * 1048576 / 2, "completed"), "00:00:01 -> p n (2.5 MB)\n"},
      {row(1, "sent", 3ull * 1073741824, "completed"), "00:00:01 -> p n (3.0 GB)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(control_socket::history_lines({c.row}), c.line);
  EXPECT_EQ(control_socket::history_lines({}), "No history entries\n");
}

TEST(ControlSocketParseTest, HistoryWordsGiveFilterAndLimit) {
  using H = ControlCommand::History;
  struct Case {
    std::string line;
    H query;
  };
  // A missing, non-numeric, negative or overflowing limit falls back to 20, while a leading plus
  // is accepted. Runs of spaces separate words, words after the limit are ignored, and "all" means
  // no filter.
  std::vector<Case> cases = {
      {"history", H{std::nullopt, 20}},       {"history images 5", H{"images", 5}},
      {"history all x", H{std::nullopt, 20}}, {"history all +7", H{std::nullopt, 7}},
      {"history all -1", H{std::nullopt, 20}}, {"history file 99999999999999999999999", H{"file", 20}},
      {"history  text   3 more", H{"text", 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control_socket::parse_request_line(c.line), ParsedRequest(ControlCommand{c.query})) << c.line;
  }
  // The command word must match as a whole word, so historyx is unknown rather than history.
  // Arguments made only of spaces count as missing and give a usage error.
  EXPECT_EQ(control_socket::parse_request_line("historyx"), ParsedRequest(UnknownCommand{"historyx"}));
  EXPECT_EQ(control_socket::parse_request_line("add-uri  "), ParsedRequest(UsageError{"usage: add-uri <uri>"}));
  EXPECT_EQ(control_socket::parse_request_line("retry-transfer  "),
            ParsedRequest(UsageError{"usage: retry-transfer <file_path>"}));
  EXPECT_EQ(control_socket::parse_request_line("remove-peer  "), ParsedRequest(UsageError{"usage: remove-peer <name>"}));
}

TEST_F(ControlSocketTest, OnlyTheFirstLineIsRead) {
  ASSERT_TRUE(start().has_value());
  // Everything after the first newline is ignored, so only "first" is copied and queued.
  EXPECT_EQ(send("copy-to-clipboard first\nsecond line"), "OK: copy queued\n");
  auto queued = take_queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], PeerCommand(cmd::CopyTextAndBroadcast{"first"}));
}

TEST_F(ControlSocketTest, RawClientsWithoutALineOrWithBadText) {
  ASSERT_TRUE(start().has_value());
  struct Case {
    std::string sent;
    std::string reply;
  };
  std::vector<Case> cases = {
      {"", "ERR: unknown command ''\n"},                 // connects and only closes its side
      {"status", "sync: enabled\npeers: 0/0\nlast_sync: never\n"},  // no newline before the end
      {"\xff\xfe pause\n", ""},                          // not UTF-8: closed without a reply
  };
  for (const auto& c : cases) {
    int fd = connect_raw(socket);
    ASSERT_GE(fd, 0);
    // Each raw client then half-closes its write side, so the server sees end of input instead of
    // waiting for more bytes.
    ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_all(fd), c.reply) << c.sent;
    ::close(fd);
  }
  // None of the three cases queues anything; the pause sent with bad bytes is not queued either.
  EXPECT_TRUE(take_queued().empty());
}

TEST_F(ControlSocketTest, FullQueueIsAnErrorReply) {
  // The queue is filled before the server starts, so the first request already meets the limit.
  // The refused pause leaves the count at the maximum.
  for (std::size_t i = 0; i < kMaxPendingCommands; ++i) ASSERT_TRUE(command::queue_impl(cmd::ToggleSync{}));
  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(send("pause"), "ERR: command queue full (256 pending) — retry shortly\n");
  EXPECT_EQ(command::pending_for_test(), kMaxPendingCommands);
}

TEST_F(ControlSocketTest, SocketFileLivesFromStartUntilShutdownAndIsPrivate) {
  // A stale file at the path (a crashed daemon's socket, or anything else) is taken over.
  {
    // Binding and then closing leaves a socket file on disk that nothing listens on.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
  }
  ASSERT_TRUE(std::filesystem::exists(socket));
  ASSERT_TRUE(start().has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The permission bits, including the setuid, setgid and sticky bits, must be exactly owner read
  // and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(send("toggle"), "OK: toggle queued\n");

  stop();
  // Shutdown removes the socket file, so a client now fails to connect.
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(send_control_command(socket, "status").has_value());

  // A regular file is replaced as well, and the server answers again.
  std::ofstream(socket) << "junk";
  // stop left running false, so it is set back to true before a new start.
  values.running->store(true);
  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(send("toggle"), "OK: toggle queued\n");
}

TEST_F(ControlSocketTest, StartFailsWithoutAThreadWhenThePathCannotBeBound) {
  // With the parent directory missing, binding fails with ENOENT. start reports the error and
  // leaves no server thread behind.
  socket = tmp / "missing" / "q.sock";
  auto started = start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(control_socket::live_servers_for_test(), 0);
  // A path longer than sun_path can hold is refused with filename_too_long.
  socket = tmp / std::string(200, 'x');
  EXPECT_EQ(start().error(), std::errc::filename_too_long);
}

TEST_F(ControlSocketTest, OverlongRequestLineIsRefused) {
  ASSERT_TRUE(start().has_value());
  // Exactly at the cap is still a request.
  std::string at_cap = "copy-to-clipboard " + std::string(kMaxRequestBytes - 18, 'a');
  EXPECT_EQ(send(at_cap), "OK: copy queued\n");
  take_queued();

  int fd = connect_raw(socket);
  ASSERT_GE(fd, 0);
  // The writer runs on its own thread because the server may reply and close before the whole line
  // has been sent. A failed send then simply ends the writer.
  std::thread writer([fd] {
    std::string big = "copy-to-clipboard " + std::string(kMaxRequestBytes, 'a');  // no newline
    std::string_view rest = big;
    while (!rest.empty()) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  std::string reply = read_all(fd);
  writer.join();
  ::close(fd);
  // The reply names the limit in bytes. The overlong line queues nothing, and the server still
  // serves the next client.
  EXPECT_EQ(reply, "ERR: request line too long (limit 1048576 bytes)\n");
  EXPECT_TRUE(take_queued().empty());
  EXPECT_EQ(send("toggle"), "OK: toggle queued\n");
}

TEST_F(ControlSocketTest, SilentClientIsDroppedAfterTheReadLimit) {
  // Under the manual clock, the read limit passes only when the test advances the clock, not as
  // wall time goes by.
  test::ScopedManualClock clock;
  ASSERT_TRUE(start().has_value());
  int silent = connect_raw(socket);
  ASSERT_GE(silent, 0);
  ASSERT_EQ(::send(silent, "pau", 3, MSG_NOSIGNAL), 3);  // a partial line, then nothing
  auto next = std::async(std::launch::async, [this] { return send_control_command(socket, "status"); });
  // The server is held by the silent client until its limit has passed on the program clock.
  EXPECT_EQ(next.wait_for(200ms), std::future_status::timeout);
  // Advances the program clock one second at a time, with 20 ms between steps, until the status
  // request is answered or 500 steps have passed.
  for (int i = 0; i < 500 && next.wait_for(20ms) != std::future_status::ready; ++i) clock->advance(1s);
  ASSERT_EQ(next.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(next.get().value(), "sync: enabled\npeers: 0/0\nlast_sync: never\n");
  // The partial "pau" is dropped: the silent client gets no reply and nothing is queued.
  EXPECT_EQ(read_all(silent), "");  // closed without a reply
  ::close(silent);
  EXPECT_TRUE(take_queued().empty());
}

TEST_F(ControlSocketTest, ClientReturnsWhatArrivedWhenTheServerGoesSilent) {
  // A listener that accepts (through the backlog) but never answers.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // listen's backlog lets connect succeed without any accept. The client's 100 ms limit then
  // returns the empty reply collected so far instead of an error, while a path with no socket at
  // all is an error.
  auto reply = send_control_command(socket, "status", 100ms);
  ::close(fd);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, "");
  EXPECT_FALSE(send_control_command(tmp / "none.sock", "status").has_value());
}

TEST(ControlSocketCredentialsTest, PeerUidIsChecked) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Both ends of the pair belong to this process, so its own euid matches and any other uid does
  // not. An invalid descriptor gives false.
  EXPECT_TRUE(control_socket::peer_runs_as(pair[0], ::geteuid()));
  EXPECT_FALSE(control_socket::peer_runs_as(pair[0], ::geteuid() + 1));
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_FALSE(control_socket::peer_runs_as(-1, ::geteuid()));
}

TEST_F(ControlSocketTest, ConnectionFromAnotherUserGetsNoReplyAndQueuesNothing) {
  // Only root can switch the child process to another uid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ASSERT_TRUE(start().has_value());
  // Open the way so that only the credential check stands between the other user and the server.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  logging::Capture log;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // setgid goes first because a process that has given up root through setuid can no longer
    // change its group. The exit codes 3 and 2 tell a failed switch or a failed connect apart from
    // the checked result.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = connect_raw(socket);
    if (fd < 0) ::_exit(2);
    // The server may have closed already; a failed send is a refusal as well.
    (void)::send(fd, "pause\n", 6, MSG_NOSIGNAL);
    char c;
    // Closed unread, so the end may show as a reset: either way, no reply byte.
    ssize_t n = ::recv(fd, &c, 1, 0);
    ::_exit(n <= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The refused connection queued nothing, the server still answers its owner, and the refusal is
  // logged as a warning.
  EXPECT_TRUE(take_queued().empty());
  EXPECT_EQ(send("pause"), "OK: pause queued\n");
  EXPECT_TRUE(log.contains(logging::Level::Warn, "Control socket refused a connection from another user"));
}

}  // namespace
}  // namespace quillmet::p2p::control
