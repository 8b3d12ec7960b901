/*
 * Tests the process helpers, tool lookup, clipboard format detection, file naming, JPEG conversion
 * and lossy UTF-8 decoding. The process tests cover nonzero exits, spawn failures, large and
 * endless output, and hung children. They also check that a timeout kills processes the child
 * started. FakeTools supplies a PATH of scripted tools, so tool presence and behaviour are
 * controlled per test.
 */
#include "utils/utils.hpp"

#include <regex>

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "logging/log.hpp"
#include "support/fake_tools/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::utils {
namespace {

using test::FakeTools;
using test::ScopedEnv;

std::string text(const Bytes& b) { return std::string(as_chars(b)); }

TEST(NativeTimeout, ReturnsOutputAndStatusOfAFailingProgram) {
  // A nonzero exit is still a successful result carrying the status and both streams.
  auto out = run_command_native_timeout("sh", {"-c", "printf out; printf err >&2; exit 1"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status.code(), 1);
  EXPECT_EQ(text(out->out), "out");
  EXPECT_EQ(text(out->err), "err");
}

TEST(NativeTimeout, MissingProgramFailsAtOnce) {
  auto out = run_command_native_timeout("qm-no-such-program", {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Failed to spawn qm-no-such-program: No such file or directory");
}

TEST(NativeTimeout, CapturesOutputLargerThanAPipeBuffer) {
  // 5 MB exceeds a pipe buffer, so both streams must be read while the child runs or it would
  // block on a full pipe.
  auto out = run_command_native_timeout("sh", {"-c", "head -c 5000000 /dev/zero; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out.size(), 5000000u);
  // Standard error is kept only up to its bound, but drained so the child can finish.
  EXPECT_EQ(out->err.size(), 64u * 1024);
}

TEST(NativeTimeout, EndlessOutputStopsAtTheBound) {
  for (const char* cmd : {"head -c 3000000 /dev/zero", "exec yes"}) {
    SCOPED_TRACE(cmd);
    // Arguments are a 3000 ms timeout and a 1 MiB output bound. Both a finite 3 MB stream and
    // endless output fail on the bound rather than the timeout.
    auto out = run_command_limited("sh", {"-c", cmd}, std::chrono::milliseconds(3000), 1024 * 1024);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Output of sh exceeded 1048576 bytes");
  }
}

TEST(NativeTimeout, HungToolIsKilledAfterThreeSecondsWithEverythingItStarted) {
  FakeTools fake;
  // The fake xclip hangs instead of printing, so the default 3000 ms limit has to end it.
  fake.set("xclip.text", "hang");
  logging::Capture log;
  auto out = run_command_native_timeout("xclip", {"-selection", "clipboard", "-o"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Timeout after 3000ms");
  EXPECT_TRUE(log.contains(logging::Level::Warn, "Command 'xclip' timed out after 3000ms"));
  auto pids = fake.pids();
  ASSERT_EQ(pids.size(), 2u);  // the tool and the sleep it started
  for (long pid : pids) EXPECT_TRUE(test::process_gone(pid)) << pid;
}

TEST(NativeTimeout, BackgroundProcessHoldingTheOutputDoesNotOutliveTheLimit) {
  test::TempDir dir;
  auto pidfile = (dir / "pid").string();
  // The shell exits at once, but the backgrounded sleep keeps the output open. The 300 ms limit
  // must still fire and kill the sleep too.
  auto out = run_command_limited("sh", {"-c", "sleep 30 & echo $! > " + pidfile + "; exit 0"},
                                 std::chrono::milliseconds(300), 1024);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Timeout after 300ms");
  std::ifstream in(pidfile);
  long pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::process_gone(pid));
}

TEST(WithTimeout, ExitCode124IsReportedAsTimedOut) {
  // The coreutils timeout tool exits with 124 when it times out, so that status is reported as a
  // timeout even when the program itself returns it.
  auto out = run_command_with_timeout("sh", {"-c", "exit 124"}, 5);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, TransportErrorKind::Timeout);
  EXPECT_EQ(out.error().text(), "command timed out after 5 seconds");
}

TEST(WithTimeout, ReturnsTheProgramsResultWhateverItsStatus) {
  auto out = run_command_with_timeout("sh", {"-c", "printf hi; exit 3"}, 5);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code(), 3);
  EXPECT_EQ(text(out->out), "hi");
}

TEST(WithTimeout, WithoutTheTimeoutToolRunsDirectlyAndReportsSpawnFailures) {
  FakeTools fake;  // PATH holds `which` and the fake tools only: no `timeout`
  logging::Capture log;
  auto out = run_command_with_timeout("qm-no-such-program", {}, 5);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, TransportErrorKind::TransferFailed);
  EXPECT_EQ(out.error().text(), "transfer failed: Failed to execute qm-no-such-program: No such file or directory");
  EXPECT_TRUE(log.contains(logging::Level::Warn, "'timeout' not available, running without timeout"));
}

TEST(CheckTool, MissingToolWarnsOncePerProcessButFailsEveryTime) {
  FakeTools fake;
  logging::Capture log;
  // Both calls fail with the same error, while the warning below is logged once.
  for (int i = 0; i < 2; ++i) {
    auto r = check_tool_available("qm-missing-tool", "apt install qm");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ClipboardErrorKind::ToolNotFound);
    EXPECT_EQ(r.error().text(), "clipboard tool not found: qm-missing-tool. Install: apt install qm");
  }
  EXPECT_EQ(log.count("Tool 'qm-missing-tool' not found. Install: apt install qm"), 1u);
}

TEST(CheckTool, FoundToolAndMissingWhich) {
  {
    FakeTools fake;
    EXPECT_TRUE(check_tool_available("xclip", "hint"));
  }
  test::TempDir empty;
  // With an empty PATH even `which` cannot be run, giving ReadFailed rather than ToolNotFound.
  ScopedEnv path("PATH", empty.path().string());
  auto r = check_tool_available("xclip", "hint");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClipboardErrorKind::ReadFailed);
  EXPECT_EQ(r.error().text(), "failed to read clipboard: Cannot check for xclip: No such file or directory");
}

TEST(HasImageType, Table) {
  struct Case {
    const char* formats;
    bool image;
  } cases[] = {
      {"TARGETS\nimage/png\n", true},      {"image/x-png", true},       {"image/jpeg", true},
      {"image/jpg", true},                  {"image/gif", true},         {"image/bmp", true},
      {"image/x-bmp", true},                {"image/webp", false},       {"image/tiff\nimage/svg+xml", false},
      {"text/plain\nUTF8_STRING", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_image_type(c.formats), c.image) << c.formats;
}

TEST(UniqueFilename, RandomVersion4UuidWithoutHyphens) {
  // 32 hex digits with version nibble 4 and a variant digit of 8 to b, after the clipboard_
  // prefix.
  std::regex png("clipboard_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}\\.png");
  std::regex jpg("clipboard_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}\\.jpg");
  auto a = generate_unique_filename();
  EXPECT_TRUE(std::regex_match(a, png)) << a;
  EXPECT_NE(a, generate_unique_filename());
  auto j = generate_unique_filename_jpeg();
  EXPECT_TRUE(std::regex_match(j, jpg)) << j;
}

Bytes make_png(int w, int h, int channels) {
  // Fills every channel with 0x80; the row stride is w * channels bytes.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w * h * channels), 0x80);
  Bytes out;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) {
        auto* o = static_cast<Bytes*>(ctx);
        o->insert(o->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
      },
      &out, w, h, channels, pixels.data(), w * channels);
  return out;
}

TEST(CompressToJpeg, EncodesAPngWithAlphaAsJpegOfTheSameSize) {
  auto png = make_png(40, 30, 4);
  auto jpeg = compress_to_jpeg(png, 80);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  ASSERT_GE(jpeg->size(), 2u);
  // FF D8 is the JPEG start-of-image marker.
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  int w = 0, h = 0, n = 0;
  ASSERT_TRUE(stbi_info_from_memory(jpeg->data(), static_cast<int>(jpeg->size()), &w, &h, &n));
  EXPECT_EQ(w, 40);
  EXPECT_EQ(h, 30);
}

TEST(CompressToJpeg, BytesThatAreNoImageFailWithDecode) {
  auto r = compress_to_jpeg(as_bytes("definitely not an image"), 80);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClipboardErrorKind::SaveFailed);
  EXPECT_TRUE(r.error().text().starts_with("failed to save image: decode: ")) << r.error().text();
}

TEST(Utf8Lossy, ReplacesIllFormedBytes) {
  // An invalid byte becomes U+FFFD, encoded EF BF BD, while valid UTF-8 such as é passes through
  // unchanged.
  EXPECT_EQ(utf8_lossy(std::string_view("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy(std::string_view("\xC3\xA9")), "\xC3\xA9");
}

}  // namespace
}  // namespace quillmet::utils
