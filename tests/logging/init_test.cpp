/*
 * Tests logging start-up with HOME pointed at a temporary folder, so the log lands in
 * .quillmet/quillmet.log there. It checks the first line's levels and caps, file permissions, a
 * second init, caps and tags for foreign targets, and the fallback to standard error. It also
 * covers per-target caps under QUILLMET_DEBUG_IROH, megabyte parsing from the environment, and the
 * telemetry flag. The logger is process-wide, so it is uninstalled around each test.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "logging/log.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::logging {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class InitLogging : public ::testing::Test {
 protected:
  void SetUp() override {
    // A logger left installed by another test would make init_logging fail, so it is removed
    // before the environment is prepared.
    uninstall_for_test();
    env.set("HOME", dir.path().string())
        .unset("QUILLMET_VERBOSE")
        .unset("QUILLMET_LOG_MAX_TOTAL_MB")
        .unset("QUILLMET_LOG_MAX_FILE_MB")
        .unset("QUILLMET_DEBUG_IROH")
        .unset("QUILLMET_DEBUG_TELEMETRY");
  }
  void TearDown() override { uninstall_for_test(); }
  std::filesystem::path log_path() const { return dir.path() / ".quillmet" / "quillmet.log"; }

  test::TempDir dir;
  test::ScopedEnv env;
};

TEST_F(InitLogging, FirstLineReportsLevelsAndCaps) {
  struct Case {
    const char* total;
    const char* file;
    bool verbose;
    const char* verbose_env;
    std::string_view expected;
  };
  // Defaults are 100 MB total and 20 MB per file. A file cap of 5 is raised to 20. A total of 10
  // also caps the file at 10. Zero, negative or non-numeric totals fall back to 100.
  // QUILLMET_VERBOSE set to anything, even "0" or "", selects DEBUG.
  const Case cases[] = {
      {nullptr, nullptr, false, nullptr, "file_level=INFO, stderr_level=INFO, caps=total=100MB/file=20MB"},
      {nullptr, "5", false, nullptr, "caps=total=100MB/file=20MB"},
      {nullptr, "50", false, nullptr, "caps=total=100MB/file=50MB"},
      {"10", nullptr, false, nullptr, "caps=total=10MB/file=10MB"},
      {"0", nullptr, false, nullptr, "caps=total=100MB/file=20MB"},
      {"-5", nullptr, false, nullptr, "caps=total=100MB/file=20MB"},
      {"lots", nullptr, false, nullptr, "caps=total=100MB/file=20MB"},
      {nullptr, nullptr, true, nullptr, "file_level=DEBUG, stderr_level=DEBUG"},
      {nullptr, nullptr, false, "0", "file_level=DEBUG, stderr_level=DEBUG"},
      {nullptr, nullptr, false, "", "file_level=DEBUG, stderr_level=DEBUG"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv local;
    if (c.total) local.set("QUILLMET_LOG_MAX_TOTAL_MB", c.total);
    if (c.file) local.set("QUILLMET_LOG_MAX_FILE_MB", c.file);
    if (c.verbose_env) local.set("QUILLMET_VERBOSE", c.verbose_env);
    // Removing the file and the logger makes the initialisation line the first line of a new file
    // for every case.
    std::filesystem::remove(log_path());
    uninstall_for_test();
    ::testing::internal::CaptureStderr();
    init_logging(c.verbose);
    auto err = ::testing::internal::GetCapturedStderr();
    auto text = slurp(log_path());
    auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos) << c.expected;
    auto first = text.substr(0, nl);
    // "[YYYY-MM-DD HH:MM:SS.mmm][INFO] logging initialized: ..."
    ASSERT_GT(first.size(), 25u);
    EXPECT_EQ(first[0], '[');
    EXPECT_EQ(first[20], '.');
    EXPECT_EQ(first.substr(24, 39), "][INFO] logging initialized: file_level");
    EXPECT_NE(first.find(c.expected), std::string::npos) << first;
    // Standard error gets the same line without the 25-character timestamp.
    EXPECT_EQ(err, first.substr(25) + "\n");
  }
  struct stat st{};
  ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InitLogging, SecondCallWarnsAndKeepsTheFirst) {
  init_logging(false);
  ::testing::internal::CaptureStderr();
  init_logging(true);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Warning: failed to initialize logging: ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
  // The first, non-verbose setup is kept, so Debug stays disabled despite the second call asking
  // for verbose.
  EXPECT_FALSE(enabled(Level::Debug, "quillmet::x"));
}

TEST_F(InitLogging, ForeignTargetsAreCappedAndTagged) {
  constexpr Target own{"quillmet::logging::test"};
  constexpr Target stack{"iroh::endpoint"};
  constexpr Target relay{"iroh_relay::client"};
  ::testing::internal::CaptureStderr();
  init_logging(false);
  own.info("own line");
  // Targets under "iroh" pass only ERROR and are tagged with their first path segment.
  // "iroh_relay" has its own cap that admits WARN.
  stack.warn("stack warning");  // capped at ERROR
  stack.error("stack error");
  relay.warn("relay warning");
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[INFO] own line\n"), std::string::npos);
  EXPECT_EQ(err.find("stack warning"), std::string::npos);
  EXPECT_NE(err.find("[ERROR][iroh] stack error\n"), std::string::npos);
  EXPECT_NE(err.find("[WARN][iroh_relay] relay warning\n"), std::string::npos);
  auto file = slurp(log_path());
  EXPECT_NE(file.find("][ERROR][iroh] stack error\n"), std::string::npos);
  EXPECT_EQ(file.find("stack warning"), std::string::npos);
}

TEST_F(InitLogging, FallsBackToStderrWhenTheFolderIsUnusable) {
  // A plain file where the data folder should be: no log file, standard error still works.
  std::ofstream(dir.path() / ".quillmet") << "x";
  ::testing::internal::CaptureStderr();
  init_logging(false);
  Target{"quillmet::t"}.info("still here");
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[INFO] still here\n"), std::string::npos);
}

TEST(TargetCaps, IrohSwitchAndProgramCeiling) {
  struct Case {
    const char* iroh;
    bool verbose;
    Level level;
    std::string_view target;
    bool passes;
  };
  // By default "iroh" is capped at ERROR and "iroh::magicsock" at WARN. Only QUILLMET_DEBUG_IROH
  // equal to "1" lifts the "iroh" cap, and the program level still limits it. Even then
  // "iroh::magicsock" and "mdns_sd" remain capped below DEBUG.
  const Case cases[] = {
      {nullptr, false, Level::Warn, "iroh", false},
      {nullptr, false, Level::Error, "quinn_proto::conn", true},
      {nullptr, false, Level::Warn, "iroh::magicsock::udp", true},
      {nullptr, false, Level::Info, "iroh::magicsock", false},
      {nullptr, false, Level::Warn, "iroh_relay", true},
      {nullptr, false, Level::Warn, "mdns_sd::service", true},
      {"true", false, Level::Info, "iroh", false},
      {"1", false, Level::Info, "iroh", true},
      {"1", false, Level::Debug, "iroh", false},  // the program level stays the ceiling
      {"1", true, Level::Debug, "iroh", true},
      {"1", true, Level::Debug, "iroh_relay", true},
      {"1", true, Level::Debug, "iroh::magicsock", false},
      {"1", true, Level::Debug, "mdns_sd", false},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    env.unset("QUILLMET_VERBOSE");
    if (c.iroh) env.set("QUILLMET_DEBUG_IROH", c.iroh);
    else env.unset("QUILLMET_DEBUG_IROH");
    Branch b{nullptr, program_level(c.verbose), target_caps()};
    EXPECT_EQ(passes(b, c.level, c.target), c.passes)
        << (c.iroh ? c.iroh : "-") << " " << level_name(c.level) << " " << c.target;
  }
}

TEST(EnvMb, ParsesWholeMegabytes) {
  struct Case {
    const char* value;
    std::uint64_t bytes;
  };
  // Only a whole positive number counts, shifted left by 20 into bytes. Unset, zero, negative,
  // empty or trailing text gives the default, 7 MB here.
  const Case cases[] = {{nullptr, 7u << 20}, {"3", 3u << 20}, {"0", 7u << 20}, {"-1", 7u << 20},
                        {"abc", 7u << 20},   {"", 7u << 20},    {"2x", 7u << 20}};
  for (const auto& c : cases) {
    test::ScopedEnv env;
    if (c.value) env.set("QM_TEST_MB", c.value);
    else env.unset("QM_TEST_MB");
    EXPECT_EQ(env_mb("QM_TEST_MB", 7), c.bytes) << (c.value ? c.value : "unset");
  }
}

TEST(DiagnosticTelemetry, FirstCallFixesTheFlag) {
  test::ScopedEnv env;
  env.unset("QUILLMET_DEBUG_TELEMETRY");
  reset_diagnostic_telemetry_for_test();
  // Before any init call the flag reads false.
  EXPECT_FALSE(diagnostic_telemetry_enabled());
  init_diagnostic_telemetry(false);
  init_diagnostic_telemetry(true);
  EXPECT_FALSE(diagnostic_telemetry_enabled());

  reset_diagnostic_telemetry_for_test();
  env.set("QUILLMET_DEBUG_TELEMETRY", "1");
  init_diagnostic_telemetry(false);
  EXPECT_TRUE(diagnostic_telemetry_enabled());
  reset_diagnostic_telemetry_for_test();
}

}  // namespace
}  // namespace quillmet::logging
