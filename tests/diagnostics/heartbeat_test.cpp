/*
 * Tests heartbeat diagnostics. A snapshot of the running process is written as JSON, atomically
 * and privately, every ten seconds, and a clean-shutdown marker names the last heartbeat it
 * covers. On the next start, a heartbeat counts as an unclean shutdown when its process is not
 * running and no marker from the same pid covers it. Such a shutdown is logged once, saved to a
 * crashed-heartbeat file with mode 0600, and emitted as one activity event. Reading is strict, and
 * empty or truncated files count as absent.
 */
#include "diagnostics/heartbeat.hpp"

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics/breadcrumbs.hpp"
#include "logging/log.hpp"
#include "support/child_process.hpp"
#include "support/clock.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::diagnostics::heartbeat {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fields in order: pid 4242, version, 75 s uptime, wall_ts 1'767'225'600, a breadcrumb at 1200 ms,
// 5120 KB RSS, 2 peers, "idle", and a process start 600 s before wall_ts.
HeartbeatSnapshot sample() {
  return HeartbeatSnapshot{4242, "0.8.89", 75, 1'767'225'600, HeartbeatBreadcrumb{1200, "hub", "connected"},
                           5120, 2, "idle", 1'767'225'000};
}

// A pid that cannot be running: beyond the kernel's maximum.
constexpr std::uint32_t kDeadPid = 0x7FFFFFF0;

TEST(HeartbeatFiles, SnapshotJsonFormAndRoundTrip) {
  auto s = sample();
  // Keys are written in field order, with no spaces.
  EXPECT_EQ(to_json(s),
            R"({"pid":4242,"version":"0.8.89","monotonic_uptime_s":75,"wall_ts":1767225600,)"
            R"("last_breadcrumb":{"monotonic_ms":1200,"subsystem":"hub","event":"connected"},"rss_kb":5120,)"
            R"("peers_connected":2,"sync_state":"idle","process_start_unix_s":1767225000})");
  EXPECT_EQ(parse_snapshot(to_json(s)), s);
  s.last_breadcrumb.reset();
  s.rss_kb.reset();
  s.process_start_unix_s.reset();
  // An empty breadcrumb or RSS is written as null, while an empty process start time leaves its
  // key out; both forms read back as an equal snapshot.
  EXPECT_EQ(to_json(s), R"({"pid":4242,"version":"0.8.89","monotonic_uptime_s":75,"wall_ts":1767225600,)"
                        R"("last_breadcrumb":null,"rss_kb":null,"peers_connected":2,"sync_state":"idle"})");
  EXPECT_EQ(parse_snapshot(to_json(s)), s);
}

TEST(HeartbeatFiles, StrictReading) {
  const std::string base =
      R"("version":"v","monotonic_uptime_s":1,"wall_ts":2,"peers_connected":0,"sync_state":"idle")";
  struct Case {
    std::string text;
    bool valid;
  };
  // Unknown keys and null optional fields are accepted. Rejected inputs: empty or truncated text,
  // text after the object, a repeated key, and a negative or quoted pid. So are a pid of
  // 4294967296 (one past the u32 maximum), a missing required key, a breadcrumb without event, a
  // fractional RSS and a top-level array.
  const Case cases[] = {
      {"{\"pid\":1," + base + "}", true},
      {"{\"pid\":1," + base + ",\"extra\":[1,2],\"rss_kb\":null}", true},
      {"", false},
      {"{\"pid\":1," + base, false},                                // truncated
      {"{\"pid\":1," + base + "} x", false},                        // text after the object
      {"{\"pid\":1,\"pid\":2," + base + "}", false},                // key given twice
      {"{\"pid\":-1," + base + "}", false},                         // wrong type
      {"{\"pid\":\"1\"," + base + "}", false},
      {"{\"pid\":4294967296," + base + "}", false},                 // beyond u32
      {"{" + base + "}", false},                                    // pid missing
      {"{\"pid\":1," + base + ",\"last_breadcrumb\":{\"monotonic_ms\":1,\"subsystem\":\"a\"}}", false},
      {"{\"pid\":1," + base + ",\"last_breadcrumb\":{\"monotonic_ms\":1,\"subsystem\":\"a\",\"event\":\"b\"}}", true},
      {"{\"pid\":1," + base + ",\"rss_kb\":1.5}", false},
      {"[1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_snapshot(c.text).has_value(), c.valid) << c.text;

  // A marker needs wall_ts as well as pid.
  EXPECT_TRUE(parse_marker(R"({"pid":3,"wall_ts":9})"));
  EXPECT_FALSE(parse_marker(R"({"pid":3})"));
  // With no activity time set, the report's JSON omits that key and it reads back as empty.
  ReportedUncleanShutdown r{4242, 9, std::nullopt, 10, std::nullopt, sample()};
  auto back = parse_report(to_json(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->snapshot, sample());
  EXPECT_FALSE(back->activity_reported_at_wall_ts);
  EXPECT_EQ(to_json(r).find("activity_reported_at_wall_ts"), std::string::npos);
  // Without snapshot fields the text is not a report.
  EXPECT_FALSE(parse_report(R"({"pid":3,"wall_ts":9,"reported_at_wall_ts":1})"));
}

TEST(HeartbeatFiles, PersistIsAtomicAndPrivate) {
  test::TempDir dir;
  auto path = dir / "a" / "b" / "heartbeat.json";
  // The missing folders a/b are created, and the second write replaces the first.
  ASSERT_TRUE(persist_bytes_atomic(path, "one"));
  ASSERT_TRUE(persist_bytes_atomic(path, "two"));
  EXPECT_EQ(slurp(path), "two");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the target remains in the folder, so no temporary file is left behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(path.parent_path()), stdfs::directory_iterator()), 1);
  // A bare file name has no parent folder and fails with this message.
  auto r = persist_bytes_atomic("heartbeat.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "heartbeat path has no parent dir: heartbeat.json");
}

TEST(HeartbeatFiles, ProcessStartTime) {
  auto own = process_start_unix_s(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own);
  auto now = static_cast<std::uint64_t>(std::time(nullptr));
  // The process's own start time must lie within the last day, allowing one second of rounding
  // ahead of now.
  EXPECT_LE(*own, now + 1);
  EXPECT_GT(*own + 86400, now);
  EXPECT_FALSE(process_start_unix_s(kDeadPid));
}

// The manual clock makes the run instant: the callback stands in for the sleep, reads the file,
// advances the clock by the requested 10 s, and stops after three snapshots.
TEST(HeartbeatWriter, FirstSnapshotAtOnceThenEveryTenSeconds) {
  test::ScopedManualClock clock;
  test::TempDir dir;
  breadcrumbs::reset_global_for_test();
  breadcrumbs::record("hub", "connected");
  set_status_source({[] { return std::uint64_t{3}; }, [] { return std::string("sending"); }});
  auto path = dir / "diagnostics" / "heartbeat.json";
  auto start = runtime_defaults::now_unix_secs();
  std::vector<std::uint64_t> seen;
  // The first snapshot is written before the first wait, so the three readings are start, start+10
  // and start+20.
  run_writer_loop(path, [&](std::chrono::seconds d) {
    EXPECT_EQ(d, 10s);
    seen.push_back(read_snapshot_best_effort(path).value().wall_ts);
    clock->advance(d);
    return seen.size() < 3;
  });
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{start, start + 10, start + 20}));
  auto last = read_snapshot_best_effort(path).value();
  EXPECT_EQ(last.wall_ts, start + 20);
  EXPECT_EQ(last.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(last.peers_connected, 3u);
  EXPECT_EQ(last.sync_state, "sending");
  ASSERT_TRUE(last.last_breadcrumb);
  EXPECT_EQ(last.last_breadcrumb->event, "connected");
  EXPECT_TRUE(last.rss_kb);
  EXPECT_TRUE(last.process_start_unix_s);
  reset_for_test();
}

TEST(UncleanShutdown, CleanAndRunningDecisions) {
  auto snap = sample();
  struct Case {
    const char* name;
    std::optional<CleanShutdownMarker> marker;
    bool clean;
  };
  // A marker means clean only with the same pid and either its own wall_ts at or after the
  // heartbeat's, or a heartbeat_wall_ts that reaches it. Ten seconds short is unclean, and another
  // pid does not count even when its times cover the heartbeat.
  const Case cases[] = {
      {"no marker", std::nullopt, false},
      {"same pid, later", CleanShutdownMarker{4242, snap.wall_ts + 1, std::nullopt}, true},
      {"same pid, same time", CleanShutdownMarker{4242, snap.wall_ts, std::nullopt}, true},
      {"same pid, older but covers this heartbeat", CleanShutdownMarker{4242, 1, snap.wall_ts}, true},
      {"same pid, older", CleanShutdownMarker{4242, 1, snap.wall_ts - 10}, false},
      {"another pid", CleanShutdownMarker{99, snap.wall_ts + 100, snap.wall_ts}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ended_cleanly(snap, c.marker), c.clean) << c.name;

  auto own = sample();
  own.pid = static_cast<std::uint32_t>(::getpid());
  own.process_start_unix_s = process_start_unix_s(own.pid);
  // still_running needs a live pid whose start time matches when one is recorded; a different
  // start means the pid now belongs to another process. pid 0 and a pid beyond the kernel limit
  // count as not running.
  EXPECT_TRUE(still_running(own));
  own.process_start_unix_s.reset();  // without start times a live pid counts as running
  EXPECT_TRUE(still_running(own));
  own.process_start_unix_s = 1;  // the pid now belongs to another process
  EXPECT_FALSE(still_running(own));
  own.pid = kDeadPid;
  EXPECT_FALSE(still_running(own));
  own.pid = 0;
  EXPECT_FALSE(still_running(own));
}

class UncleanShutdownFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_for_test();
    // HOME points at a fresh folder, so the files of different tests do not meet.
    env.set("HOME", home.path().string());
  }
  void TearDown() override { reset_for_test(); }
  test::TempDir home;
  test::ScopedEnv env;
};

TEST_F(UncleanShutdownFiles, KilledWriterIsReportedOnceAndShownOnce) {
  // A raw fork, since the parent must kill the child while its writer runs.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    breadcrumbs::reset_global_for_test();
    spawn_background_writer();
    // The child never exits on its own; only the SIGKILL below ends it, so no clean marker can be
    // written.
    for (;;) ::pause();
  }
  // Wait for the child's first heartbeat (written at once), then kill it without warning.
  for (int i = 0; i < 2000 && !read_snapshot_best_effort(heartbeat_path()); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(read_snapshot_best_effort(heartbeat_path()));
  EXPECT_FALSE(stdfs::exists(clean_marker_path()));

  {
    logging::Capture cap;
    // The second call in the same process must not log again.
    log_previous_unclean_shutdown_once();
    log_previous_unclean_shutdown_once();
    EXPECT_EQ(cap.count("previous instance died without shutdown; last state: {\"pid\":" + std::to_string(child)),
              1u);
  }
  auto report = read_reported_unclean_shutdown_best_effort(crashed_heartbeat_path());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->pid, static_cast<std::uint32_t>(child));
  struct stat st{};
  ASSERT_EQ(::stat(crashed_heartbeat_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    // The next start: already reported.
    reset_for_test();
    // After the reset, as on a new start, the same shutdown is already known as reported and is
    // not logged.
    logging::Capture cap;
    log_previous_unclean_shutdown_once();
    EXPECT_EQ(cap.count("previous instance died without shutdown"), 0u);
  }

  std::vector<std::pair<std::string, std::string>> events;
  auto sink = [&](std::string_view kind, std::string_view text) { events.emplace_back(kind, text); };
  // The activity event is emitted once: the second call returns false and adds nothing.
  EXPECT_TRUE(emit_previous_unclean_activity_once(sink));
  EXPECT_FALSE(emit_previous_unclean_activity_once(sink));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "previous_instance_aborted");
  // uptime is 0s because the first heartbeat is written at once, and there is no breadcrumb
  // because the child cleared them.
  EXPECT_EQ(events[0].second, "Previous instance ended uncleanly (pid=" + std::to_string(child) +
                                  ", uptime=0s, sync_state=idle, last_breadcrumb=<none>)");
}

TEST_F(UncleanShutdownFiles, OrderlyExitIsNotReported) {
  int status = test::run_in_child([] {
    spawn_background_writer();
    for (int i = 0; i < 2000 && !read_snapshot_best_effort(heartbeat_path()); ++i) std::this_thread::sleep_for(5ms);
    // The marker's heartbeat_wall_ts must equal the last snapshot's wall_ts, so the marker covers
    // that snapshot.
    write_clean_shutdown_marker();
  });
  ASSERT_TRUE(WIFEXITED(status));
  auto marker = parse_marker(slurp(clean_marker_path()));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->heartbeat_wall_ts, read_snapshot_best_effort(heartbeat_path())->wall_ts);
  logging::Capture cap;
  // Covered by the marker, the heartbeat is not reported and no crash copy is made.
  EXPECT_FALSE(report_previous_unclean_shutdown(diagnostics_dir()));
  EXPECT_FALSE(stdfs::exists(crashed_heartbeat_path()));
}

TEST_F(UncleanShutdownFiles, DeadInstanceWithBreadcrumbAndUnreadableFiles) {
  auto snap = sample();
  snap.pid = kDeadPid;
  ASSERT_TRUE(persist_bytes_atomic(heartbeat_path(), to_json(snap)));
  // A marker of an earlier run with another pid covers nothing.
  ASSERT_TRUE(persist_bytes_atomic(clean_marker_path(), to_json(CleanShutdownMarker{1, snap.wall_ts + 5, {}})));
  EXPECT_TRUE(report_previous_unclean_shutdown(diagnostics_dir()));
  std::vector<std::string> texts;
  EXPECT_TRUE(emit_previous_unclean_activity_once([&](std::string_view, std::string_view t) { texts.emplace_back(t); }));
  ASSERT_EQ(texts.size(), 1u);
  // The event text takes uptime and breadcrumb from the saved snapshot: 75s and hub/connected.
  EXPECT_EQ(texts[0], "Previous instance ended uncleanly (pid=" + std::to_string(kDeadPid) +
                          ", uptime=75s, sync_state=idle, last_breadcrumb=hub/connected)");

  // An empty or truncated heartbeat counts as none.
  for (std::string bad : {std::string(), to_json(snap).substr(0, 20)}) {
    std::ofstream(heartbeat_path()) << bad;
    // The crash copy is removed first, so a false result comes from the bad heartbeat and not from
    // the earlier report.
    stdfs::remove(crashed_heartbeat_path());
    EXPECT_FALSE(report_previous_unclean_shutdown(diagnostics_dir()));
  }
}

}  // namespace
}  // namespace quillmet::diagnostics::heartbeat
