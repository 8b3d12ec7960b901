/*
 * Tests crash reporting: crash-log rotation against a size limit, where the log lives for each
 * environment setting, and the message and RFC 3339 timestamp forms. Two child-process runs
 * follow. In the first, an uncaught exception on a thread must leave exactly one JSON record in a
 * freshly rotated crash.log with mode 0600. It must also POST that same record to a local fake
 * server and still end the child with SIGABRT. In the second, a failing runtime task and a direct
 * report_panic are both recorded while the process goes on to its own exit.
 */
#include "crash_report/crash_report.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rt/rt.hpp"
#include "support/child_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::crash_report {
namespace {

namespace stdfs = std::filesystem;

// Reads the whole file in binary mode, so every byte, including the final newline, reaches the
// comparisons.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line looks at it.
void put(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(CrashLog, RotatesWhenTheAppendWouldPassTheLimit) {
  struct Case {
    std::uint64_t existing;  // 0: no file
    std::uint64_t incoming;
    bool rotated;
    bool backup_kept;
  };
  // The limit is 1'048'576 bytes: 1'047'576 + 1'000 lands exactly on it and stays, while 1'048'000
  // + 1'000 = 1'049'000 passes it and rotates. With UINT64_MAX the sum saturates instead of
  // wrapping to 9, so the 10-byte log still rotates.
  const Case cases[] = {
      {1'048'000, 1'000, true, false},
      {1'047'576, 1'000, false, true},  // exactly at the limit
      {0, 2'000'000, false, false},     // nothing to move, but the old backup goes
      {10, UINT64_MAX, true, false},    // saturating
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto log = dir / "crash.log";
    put(dir / "crash.log.1", "older backup");
    if (c.existing) put(log, std::string(c.existing, 'x'));
    ASSERT_TRUE(rotate_crash_log_if_needed(log, c.incoming));
    // After a rotation the log is gone, and crash.log.1 holds the old log in place of "older
    // backup", its size equal to the existing bytes.
    if (c.rotated) {
      EXPECT_FALSE(stdfs::exists(log));
      EXPECT_EQ(stdfs::file_size(dir / "crash.log.1"), c.existing);
    } else {
      EXPECT_EQ(stdfs::exists(dir / "crash.log.1"), c.backup_kept) << c.existing;
    }
  }
}

// Lookup order: QUILLMET_CONFIG_DIR is the folder itself, then XDG_CONFIG_HOME/quillmet, then
// HOME/.config/quillmet; each unset exposes the next rule.
TEST(CrashLog, PathFollowsTheConfigFolder) {
  test::ScopedEnv env;
  env.set("QUILLMET_CONFIG_DIR", "/tmp/qm-conf");
  EXPECT_EQ(crash_log_path(), stdfs::path("/tmp/qm-conf/crash.log"));
  env.unset("QUILLMET_CONFIG_DIR").set("XDG_CONFIG_HOME", "/tmp/xdg");
  EXPECT_EQ(crash_log_path(), stdfs::path("/tmp/xdg/quillmet/crash.log"));
  env.unset("XDG_CONFIG_HOME").set("HOME", "/home/someone");
  EXPECT_EQ(crash_log_path(), stdfs::path("/home/someone/.config/quillmet/crash.log"));
}

TEST(CrashReport, MessageAndTimestampForms) {
  EXPECT_EQ(panic_message("boom", Location{"src/a.cpp", 10, 5}), "boom @ src/a.cpp:10:5");
  EXPECT_EQ(panic_message("boom", std::nullopt), "boom");
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    std::string_view text;
  };
  // A fraction appears only when nanos are non-zero and uses 3, 6 or 9 digits, the shortest group
  // that holds it exactly: 500'000'000 gives .500, 123'456'000 gives .123456, and 1 gives
  // .000000001.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1767225600, 500'000'000, "2026-01-01T00:00:00.500+00:00"},
      {1767225600, 123'456'000, "2026-01-01T00:00:00.123456+00:00"},
      {1767225600, 1, "2026-01-01T00:00:00.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.secs, c.nanos), c.text);
}

// Holds the line number of the throw below, which the record's location must name; the two lines
// must stay adjacent.
constexpr int kPanicLine = __LINE__ + 1;
// The 1000-character message shows the text is kept whole before the " @ " location suffix.
[[noreturn]] void throw_located() { throw Panic(std::string(1000, 'm')); }

struct PanicCase {
  const char* name;
  int payload;  // 0: Panic with location, 1: an int, 2: std::runtime_error
};

class PanicChild : public ::testing::TestWithParam<PanicCase> {};

// A thread's uncaught exception: the record lands in crash.log (rotated first), the same
// record is uploaded, and the process still ends as an uncaught exception does.
TEST_P(PanicChild, UncaughtExceptionLeavesRecordAndUpload) {
  const auto& c = GetParam();
  test::TempDir dir;
  stdfs::create_directories(dir / ".quillmet");
  // The node_id file holds 255, and the record must show it as "ff".
  put(dir / ".quillmet" / "node_id", "255");
  // 1'048'000 bytes put the log close enough to the limit that the new record forces a rotation,
  // moving this content to crash.log.1 and dropping "oldest".
  put(dir / "crash.log", std::string(1'048'000, 'o'));
  put(dir / "crash.log.1", "oldest");
  test::FakeHttpServer vendor;
  vendor.serve();
  int status = test::run_in_child([&] {
    ::setenv("QUILLMET_CONFIG_DIR", dir.path().c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    // stderr goes to /dev/null so the report's console output stays out of the test output.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    set_upload_base_url(vendor.base_url());
    init_crash_reporter();
    // The thread body ends in an uncaught exception, so join never returns normally and the child
    // is expected to die of SIGABRT.
    std::thread([&] {
      if (c.payload == 0) throw_located();
      if (c.payload == 1) throw 42;
      throw std::runtime_error("plain");
    }).join();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);

  EXPECT_EQ(stdfs::file_size(dir / "crash.log.1"), 1'048'000u);
  auto text = slurp(dir / "crash.log");
  ASSERT_TRUE(text.ends_with("\n"));
  ASSERT_EQ(text.find('\n'), text.size() - 1) << "one record, one line";
  // ordered_json keeps keys in file order, so the key list below checks field order, not just
  // presence.
  auto record = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "os", "arch", "node_id", "message", "backtrace", "timestamp"}));
  EXPECT_EQ(record["version"], "0.8.89");
  EXPECT_EQ(record["os"], "linux");
  EXPECT_EQ(record["node_id"], "ff");
  EXPECT_TRUE(record["timestamp"].get<std::string>().ends_with("+00:00"));
  EXPECT_NE(record["backtrace"].get<std::string>().find('\n'), std::string::npos);
  auto message = record["message"].get<std::string>();
  if (c.payload == 0) {
    EXPECT_TRUE(message.starts_with(std::string(1000, 'm') + " @ ")) << message.substr(1000);
    // 1003 skips the 1000 'm' characters and the three characters of " @ ".
    auto where = message.substr(1003);
    EXPECT_NE(where.find("crash_report_test.cpp:" + std::to_string(kPanicLine) + ":"), std::string::npos) << where;
  } else if (c.payload == 1) {
    EXPECT_EQ(message, "panic payload is not a string");
  } else {
    EXPECT_EQ(message, "plain");
  }
  struct stat st{};
  ASSERT_EQ(::stat((dir / "crash.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto got = vendor.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api/crash-report");
  EXPECT_EQ(got[0].headers.at("content-type"), "application/json");
  // The uploaded body is the log line without its trailing newline.
  EXPECT_EQ(got[0].body + "\n", text);
}

INSTANTIATE_TEST_SUITE_P(Payloads, PanicChild,
                         ::testing::Values(PanicCase{"located", 0}, PanicCase{"not_text", 1}, PanicCase{"text", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CrashReport, FailedTaskIsRecordedAndTheProcessGoesOn) {
  test::TempDir dir;
  int status = test::run_in_child([&] {
    ::setenv("QUILLMET_CONFIG_DIR", dir.path().c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    int err = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT, 0600);
    ::dup2(err, 2);
    // Port 1 on loopback makes the POST fail, and that failure must show on the redirected stderr.
    set_upload_base_url("http://127.0.0.1:1");
    init_crash_reporter();
    rt::Runtime runtime(rt::Runtime::CurrentThread{});
    auto h = rt::spawn_on(runtime, "doomed", []() -> rt::Task<void> {
      throw std::runtime_error("task boom");
      // co_return makes the lambda a coroutine, so the throw happens inside the spawned task
      // rather than when the lambda is called.
      co_return;
    }());
    runtime.block_on(h.join());
    report_panic("main", "direct", std::nullopt, true);
    ::_exit(7);
  });
  // Exit code 7 proves the process outlived both the failed task and the direct report.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  auto text = slurp(dir / "crash.log");
  EXPECT_NE(text.find(R"("message":"task boom")"), std::string::npos);
  EXPECT_NE(text.find(R"("message":"direct")"), std::string::npos);
  auto err = slurp(dir / "stderr");
  EXPECT_NE(err.find("\n=== PANIC in thread 'main' ===\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Backtrace:\n"), std::string::npos);
  EXPECT_NE(err.find("Failed to POST crash report: "), std::string::npos) << err;
}

}  // namespace
}  // namespace quillmet::crash_report
