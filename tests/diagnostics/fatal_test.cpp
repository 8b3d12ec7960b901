/*
 * Tests the fatal-signal path. assemble_block and BlockWriter build the text block in a fixed
 * buffer; appends fill what fits and report whether all of it did. Child processes install the
 * handler and fault for real. Each must leave one block in crash.log with mode 0600 while still
 * dying of the original signal, even with four threads faulting at once or after the log is
 * renamed. Install errors are checked as well: a crash-log folder that cannot be made installs no
 * handler, and only the first recorded error is kept.
 */
#include "diagnostics/fatal.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "crash_report/crash_report.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::diagnostics::fatal {
namespace {

// Reads the whole file as raw bytes for exact comparisons.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// volatile forces the read to happen, so the fault comes from a real access. abort runs only if
// the read somehow succeeds, which keeps [[noreturn]] true.
[[noreturn]] void real_segfault() {
  // A genuine access fault (not a raise): the page exists but may not be read.
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  volatile char c = *static_cast<volatile char*>(page);
  (void)c;
  std::abort();
}

// Long static texts for the oversized block.
const std::string& long_text(int i = 0) {
  // 16 texts of 300 identical letters, 'a' to 'p', long enough to overflow the report buffer.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> v;
    for (int k = 0; k < 16; ++k) v.push_back(std::string(300, static_cast<char>('a' + k)));
    return v;
  }();
  return texts[static_cast<std::size_t>(i)];
}

TEST(FatalSignal, BlockBuilding) {
  char buf[kReportBufferSize];
  breadcrumbs::Breadcrumb crumbs[] = {{"hub", "connected", 5}, {"clipboard", "read-start", 1200}};
  // Line order: header, version, signal, timestamp_ms, breadcrumbs_count, then one line per crumb
  // with monotonic_ms, subsystem and event.
  auto n = assemble_block(buf, "0.8.89", 11, 987, crumbs, 2);
  EXPECT_EQ(std::string(buf, n),
            "\n=== quillmet fatal crash ===\nversion: 0.8.89\nsignal: 11\ntimestamp_ms: 987\nbreadcrumbs_count: 2\n"
            "breadcrumb: monotonic_ms=5 subsystem=hub event=connected\n"
            "breadcrumb: monotonic_ms=1200 subsystem=clipboard event=read-start\n");
  // The signal is written signed, and a null crumb list with count 0 is accepted.
  n = assemble_block(buf, "0.8.89", -3, 0, nullptr, 0);
  EXPECT_NE(std::string(buf, n).find("\nsignal: -3\ntimestamp_ms: 0\nbreadcrumbs_count: 0\n"), std::string::npos);

  char small[8];
  struct Case {
    std::size_t start;
    std::string_view in;
    bool fits;
    std::size_t end;
  };
  // On an 8-byte buffer, an append that does not fit returns false but still fills up to the end:
  // from 6, "abc" leaves pos at 8. An empty append at the end succeeds.
  const Case cases[] = {{0, "", true, 0}, {0, "abc", true, 3}, {6, "abc", false, 8}, {8, "a", false, 8}, {8, "", true, 8}};
  for (const auto& c : cases) {
    BlockWriter w{small, sizeof small, c.start};
    EXPECT_EQ(w.append_bytes(c.in), c.fits) << c.start << " " << c.in;
    EXPECT_EQ(w.pos, c.end);
  }
  BlockWriter w{small, sizeof small};
  // Numbers are written in decimal without padding: "0" and "1234567" fill the 8 bytes exactly, so
  // one more digit fails.
  EXPECT_TRUE(w.append_u64(0));
  EXPECT_TRUE(w.append_u64(1234567));
  EXPECT_EQ(std::string(small, w.pos), "01234567");
  EXPECT_FALSE(w.append_u64(9));
}

struct CrashCase {
  const char* name;
  int crumbs;
  bool long_texts;
};

class FatalChild : public ::testing::TestWithParam<CrashCase> {};

TEST_P(FatalChild, RealSegfaultLeavesTheBlockAndStillDiesOfTheSignal) {
  const auto& c = GetParam();
  test::TempDir dir;
  int status = test::run_in_child([&] {
    ::setenv("QUILLMET_CONFIG_DIR", dir.path().c_str(), 1);
    // Clears breadcrumbs inherited from the parent so the count reflects this case only.
    breadcrumbs::reset_global_for_test();
    for (int i = 0; i < c.crumbs; ++i) {
      // The oversized case records 16 distinct sticky pairs and 64 ring entries of 300+300
      // characters: 80 crumbs, far more than the buffer holds.
      if (c.long_texts) {
        if (i < 16) breadcrumbs::record_sticky(long_text(i), long_text(i));
        breadcrumbs::record(long_text(), long_text());
      }
      else breadcrumbs::record("test", "step");
    }
    install();
    real_segfault();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  auto log = dir / "crash.log";
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = slurp(log);
  std::string head = "\n=== quillmet fatal crash ===\nversion: 0.8.89\nsignal: 11\ntimestamp_ms: ";
  ASSERT_TRUE(text.starts_with(head)) << text.substr(0, 200);
  if (c.long_texts) {
    // The block fills the buffer exactly and ends with the truncation line, while the count line
    // still says 80 because it comes before the entries.
    EXPECT_EQ(text.size(), kReportBufferSize);
    EXPECT_TRUE(text.ends_with("\ntruncated: true\n"));
    EXPECT_NE(text.find("\nbreadcrumbs_count: 80\n"), std::string::npos);
    return;
  }
  // The whole file must be one block with a non-zero timestamp, the right count and exactly that
  // many crumb lines, and no truncation line.
  std::regex shape("\n=== quillmet fatal crash ===\nversion: 0\\.8\\.89\nsignal: 11\ntimestamp_ms: [1-9][0-9]*\n"
                   "breadcrumbs_count: " + std::to_string(c.crumbs) + "\n"
                   "(breadcrumb: monotonic_ms=[0-9]+ subsystem=test event=step\n){" + std::to_string(c.crumbs) + "}");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

INSTANTIATE_TEST_SUITE_P(Blocks, FatalChild,
                         ::testing::Values(CrashCase{"none", 0, false}, CrashCase{"two", 2, false},
                                           CrashCase{"oversized", 64, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FatalSignal, ConcurrentCrashesLeaveOneBlock) {
  test::TempDir dir;
  int status = test::run_in_child([&] {
    ::setenv("QUILLMET_CONFIG_DIR", dir.path().c_str(), 1);
    install();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    // Each thread sets up its own alternate stack, then spins until all four are ready so the
    // faults happen together.
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        install_thread_alt_stack_best_effort();
        ready.fetch_add(1);
        while (ready.load() < 4) {
        }
        real_segfault();
      });
    }
    for (auto& t : threads) t.join();
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  auto text = slurp(dir / "crash.log");
  std::size_t blocks = 0;
  for (auto at = text.find("=== quillmet fatal crash ==="); at != std::string::npos;
       at = text.find("=== quillmet fatal crash ===", at + 1)) {
    ++blocks;
  }
  // Only one block may appear even though four threads faulted.
  EXPECT_EQ(blocks, 1u) << text;
}

TEST(FatalSignal, DescriptorFollowsTheRotatedLog) {
  test::TempDir dir;
  int status = test::run_in_child([&] {
    ::setenv("QUILLMET_CONFIG_DIR", dir.path().c_str(), 1);
    // install opens crash.log, and after the rename the handler still writes through that
    // descriptor. The block therefore lands in crash.log.1, and no new crash.log appears.
    install();
    std::filesystem::rename(dir / "crash.log", dir / "crash.log.1");
    ::raise(SIGABRT);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_NE(slurp(dir / "crash.log.1").find("\nsignal: 6\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "crash.log"));
}

TEST(FatalSignal, UnusableCrashLogFolderInstallsNoHandler) {
  test::TempDir dir;
  std::ofstream(dir / "file") << "x";
  // The folder path runs through a regular file, so the folder cannot be created.
  int status = test::run_in_child([&] {
    ::setenv("QUILLMET_CONFIG_DIR", (dir / "file" / "sub").c_str(), 1);
    struct sigaction before{};
    ::sigaction(SIGSEGV, nullptr, &before);
    install();
    struct sigaction after{};
    ::sigaction(SIGSEGV, nullptr, &after);
    auto err = last_install_error();
    // The verdict is packed into the exit code: 42 means the error names the CrashLog step and the
    // SIGSEGV action is unchanged.
    bool untouched = before.sa_sigaction == after.sa_sigaction;
    ::_exit(err && err->step == InstallStep::CrashLog && untouched ? 42 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

// Runs on a new thread, which has no alternate stack yet. The second call must keep the first
// stack, and no install error may be left.
TEST(FatalSignal, AltStackIsRegisteredOncePerThread) {
  std::thread([] {
    stack_t first{}, second{};
    install_thread_alt_stack_best_effort();
    ASSERT_EQ(::sigaltstack(nullptr, &first), 0);
    EXPECT_FALSE(first.ss_flags & SS_DISABLE);
    EXPECT_GT(first.ss_size, 0u);
    install_thread_alt_stack_best_effort();
    ASSERT_EQ(::sigaltstack(nullptr, &second), 0);
    EXPECT_EQ(first.ss_sp, second.ss_sp);
  }).join();
  EXPECT_FALSE(last_install_error());
}

TEST(FatalSignal, OnlyTheFirstInstallErrorIsKept) {
  // Runs in a child so the recorded error does not stay in this process, where the previous test
  // expects none.
  int status = test::run_in_child([] {
    record_install_error(InstallStep::Sigaction, 22);
    record_install_error(InstallStep::ThreadAltStack, 12);
    auto e = last_install_error();
    ::_exit(e && e->step == InstallStep::Sigaction && e->os_error == 22 ? 0 : 1);
  });
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // An error shows as the step name, a colon and the system message.
  EXPECT_EQ((InstallError{InstallStep::CrashLog, std::error_code(ENOENT, std::generic_category())}.display()),
            "CrashLog: No such file or directory");
}

}  // namespace
}  // namespace quillmet::diagnostics::fatal
