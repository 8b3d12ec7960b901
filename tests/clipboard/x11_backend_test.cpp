// The X11 backend against a fake xclip, for what a real one cannot be made to do on demand.
#include "clipboard/x11.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "png_fixture.hpp"
#include "support/fake_tools/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::clipboard {
namespace {

using test::FakeTools;

// Turns a byte view into a std::string for comparison with the fake's output.
std::string str(ByteView b) { return std::string(as_chars(b)); }

// True only when a recorded call line matches exactly, arguments included.
bool called(const FakeTools& f, const std::string& line) {
  for (auto& c : f.calls()) {
    if (c == line) return true;
  }
  return false;
}

// A target counts only when a whole line, trimmed of spaces and CR, equals a text target. So
// UTF8_STRING_EXTRA and text/plain;charset=utf-8 do not count, but an unterminated last line such
// as "STRING" does.
TEST(X11Targets, TextTargetsAreWholeTrimmedLines) {
  struct Case {
    const char* targets;
    bool text;
  } cases[] = {
      {"TARGETS\n UTF8_STRING \n", true}, {"UTF8_STRING_EXTRA\n", false}, {"STRING", true},
      {"TEXT\n", true},                    {"text/plain\r\n", true},       {"text/plain;charset=utf-8\n", false},
      {"", false},                         {"image/png\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(X11Clipboard::targets_has_text(c.targets), c.text) << c.targets;
  EXPECT_TRUE(X11Clipboard::targets_has_file_uris("x-special/gnome-copied-files\n"));
  EXPECT_TRUE(X11Clipboard::targets_has_file_uris("TARGETS\ntext/uri-list\n"));
  EXPECT_FALSE(X11Clipboard::targets_has_file_uris("UTF8_STRING\n"));
}

// The last 12 bytes of a PNG are the IEND chunk: length, type and CRC, four bytes each. Dropping
// them truncates the file, and changing byte size-8 breaks the chunk's type. Data of 44 bytes
// counts as incomplete, but 45 non-PNG bytes do not.
TEST(X11Targets, IncompletePngs) {
  auto png = test::make_png();
  Bytes truncated(png.begin(), png.end() - 12);
  Bytes no_iend = png;
  no_iend[no_iend.size() - 8] = 'X';
  Bytes other(45, 'j');
  struct Case {
    const char* what;
    Bytes bytes;
    bool incomplete;
  } cases[] = {
      {"complete", png, false},          {"truncated", truncated, true}, {"no IEND", no_iend, true},
      {"44 bytes", Bytes(44, 'j'), true}, {"45 bytes, not PNG", other, false},
  };
  for (const auto& c : cases) EXPECT_EQ(X11Clipboard::looks_incomplete(c.bytes), c.incomplete) << c.what;
}

// Reads try an image first, then a file list, then text.
TEST(X11Fake, ReadsImageThenFilesThenText) {
  FakeTools fake;
  auto png = test::make_png();
  X11Clipboard board;

  fake.set("xclip.TARGETS", "out", "TARGETS\nimage/png\ntext/plain\n");
  fake.set("xclip.image_png", "out", str(png));
  auto image = board.get_content();
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->content_type, ContentType::image("image/png"));
  EXPECT_EQ(image->data, png);

  // Only JPEG offered: the image command still asks for PNG; when it fails, text follows.
  fake.set("xclip.TARGETS", "out", "TARGETS\nimage/jpeg\nUTF8_STRING\n");
  // The PNG read exits with 1, so the read falls through to text. The 0xFF byte becomes U+FFFD,
  // encoded as EF BF BD.
  fake.set("xclip.image_png", "exit", "1");
  fake.set("xclip.text", "out", "caption \xFF\n");
  auto text = board.get_content();
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->as_text(), "caption \xEF\xBF\xBD\n");  // invalid UTF-8 replaced, nothing trimmed
  EXPECT_TRUE(called(fake, "xclip -selection clipboard -t image/png -o"));

  // A PNG still being written is no image yet.
  fake.set("xclip.TARGETS", "out", "image/png\n");
  // Exit 0 again, so only the missing IEND chunk now makes the image count as unfinished.
  fake.set("xclip.image_png", "exit", "0");
  fake.set("xclip.image_png", "out", str(ByteView(png).first(png.size() - 12)));
  auto partial = board.get_image();
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().kind, ClipboardErrorKind::NoImage);
}

// 131 is odd, so i*131 mod 256 runs through every byte value in each block of 256. An unreadable
// target list gives NoImage and no other failure.
TEST(X11Fake, GarbageAndHugeOutputsGiveClearAnswers) {
  FakeTools fake;
  X11Clipboard board;
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 131) & 0xFF));
  fake.set("xclip.TARGETS", "out", garbage);
  auto r = board.get_content();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClipboardErrorKind::NoImage);

  fake.set("xclip.TARGETS", "out", "UTF8_STRING\n");
  // The fake's "huge" mode prints 8,000,000 bytes, and all of them are returned.
  fake.set("xclip.text", "huge", "8000000");
  auto big = board.get_content();
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->data.size(), 8000000u);
}

TEST(X11Fake, FileLists) {
  test::TempDir dir;
  std::ofstream(dir / "a.txt") << "alpha";
  std::ofstream(dir / "b.txt") << "beta";
  FakeTools fake;
  X11Clipboard board;
  fake.set("xclip.TARGETS", "out", "TARGETS\nx-special/gnome-copied-files\nUTF8_STRING\n");
  fake.set("xclip.text", "out", "must not be read");
  auto a = "file://" + (dir / "a.txt").string();
  auto b = "file://" + (dir / "b.txt").string();

  // The leading "copy" line of the file-copy list format is skipped. The next list uses CRLF line
  // endings.
  fake.set("xclip.text_uri-list", "out", "copy\n" + a + "\n");
  auto one = board.get_content();
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->content_type, ContentType::file("a.txt"));
  EXPECT_TRUE(called(fake, "xclip -selection clipboard -t text/uri-list -o"));

  fake.set("xclip.text_uri-list", "out", a + "\r\n" + b + "\r\n");
  auto two = board.get_content();
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "no image in clipboard");
  // A refused list does not fall through to a plain text read.
  EXPECT_FALSE(called(fake, "xclip -selection clipboard -o"));
  auto files = board.get_files();
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::filesystem::path>{dir / "a.txt", dir / "b.txt"}));

  // Special files on the list are skipped without being read.
  fake.set("xclip.text_uri-list", "out", "file:///dev/zero\n");
  EXPECT_EQ(board.get_content().error().kind, ClipboardErrorKind::NoImage);
  // A directory is skipped in the same way as a device file.
  fake.set("xclip.text_uri-list", "out", "file://" + dir.path().string() + "\n");
  EXPECT_EQ(board.get_content().error().kind, ClipboardErrorKind::NoImage);
  // A list naming only missing files falls through to text.
  fake.set("xclip.text_uri-list", "out", "file:///nonexistent/q\n");
  auto text = board.get_content();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->as_text(), "must not be read");
}

// The target listing never returns, so the read gives up, reports NoImage and leaves no spawned
// process running.
TEST(X11Fake, OwnerThatNeverAnswersGivesUpAfterTheReadLimit) {
  FakeTools fake;
  fake.set("xclip.TARGETS", "hang");
  X11Clipboard board;
  auto r = board.get_content();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClipboardErrorKind::NoImage);
  for (long pid : fake.pids()) EXPECT_TRUE(test::process_gone(pid)) << pid;
}

// A write returns once the owner has its input; the fake owner quits after storing it.
void wait_for_owner(const X11Clipboard& board) {
  // The owner pid is still recorded after a write. The fake owner quits once it has stored its
  // input, so its process must end.
  auto pid = board.owner_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(test::process_gone(*pid));
}

TEST(X11Fake, WriteCommandsAndTheirInput) {
  FakeTools fake;
  X11Clipboard board;
  ASSERT_TRUE(board.set_content(ClipContent::text("hello")));
  wait_for_owner(board);
  EXPECT_TRUE(called(fake, "xclip -selection clipboard -quiet -i"));
  EXPECT_EQ(fake.read("xclip.text.in"), "hello");

  // A single odd byte at offset 12345 in 3 MiB shows that the whole input arrived in order and
  // uncut.
  std::string big(3 * 1024 * 1024, 'z');
  big[12345] = 'q';
  ASSERT_TRUE(board.set_content(ClipContent::image(to_bytes(big), "image/png")));
  wait_for_owner(board);
  EXPECT_TRUE(called(fake, "xclip -selection clipboard -t image/png -quiet -i"));
  EXPECT_EQ(fake.read("xclip.image_png.in"), big);

  // File content is written as application/octet-stream.
  ASSERT_TRUE(board.set_content(ClipContent::file(to_bytes("raw"), "x.bin")));
  wait_for_owner(board);
  EXPECT_TRUE(called(fake, "xclip -selection clipboard -t application/octet-stream -quiet -i"));
}

// In "stay" mode the fake owner never exits. A second write waits 500 ms for it, then kills it and
// logs the kill.
TEST(X11Fake, OwnerLifecycle) {
  FakeTools fake;
  fake.set("xclip.text", "stay");
  logging::Capture log;
  pid_t third_pid = 0;
  {
    X11Clipboard board;
    ASSERT_TRUE(board.set_content(ClipContent::text("one")));
    auto first = board.owner_pid();
    ASSERT_TRUE(first);
    // The fake owner never yields the selection: it is killed after its grace.
    ASSERT_TRUE(board.set_content(ClipContent::text("two")));
    EXPECT_TRUE(log.contains(fmt::format("previous owner xclip pid={} did not yield within 500ms — killing", *first)));
    EXPECT_TRUE(test::process_gone(*first));
    auto second = board.owner_pid();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);

    // detach forgets the owner without killing it, so the test kills it by hand.
    board.detach();
    EXPECT_FALSE(board.owner_pid());
    EXPECT_FALSE(test::process_dead_now(*second));  // detached owners outlive the value
    ::kill(*second, SIGKILL);

    ASSERT_TRUE(board.set_content(ClipContent::text("three")));
    auto third = board.owner_pid();
    ASSERT_TRUE(third);
    third_pid = *third;
  }
  // Dropping the value killed its owner.
  EXPECT_TRUE(test::process_dead_now(third_pid));
}

// The fake owner quits at once. The next read reaps it, clears owner_pid and logs the reap.
TEST(X11Fake, OwnerThatQuitIsReapedOnTheNextRead) {
  FakeTools fake;
  fake.set("xclip.TARGETS", "out", "UTF8_STRING\n");
  X11Clipboard board;
  ASSERT_TRUE(board.set_content(ClipContent::text("short-lived")));  // the fake quits at once
  ASSERT_TRUE(board.owner_pid());
  auto pid = *board.owner_pid();
  ASSERT_TRUE(test::process_gone(pid));
  logging::Capture log;
  ASSERT_TRUE(board.get_content());
  EXPECT_FALSE(board.owner_pid());
  EXPECT_TRUE(log.contains("Reaped clipboard-owner xclip that exited on its own"));
}

// 1 MiB with a hanging reader stalls the pipe. After 200 ms the write fails, no owner is kept and
// every spawned process is gone.
TEST(X11Fake, AWriteThatStallsIsStopped) {
  FakeTools fake;
  fake.set("xclip.text", "hang");
  X11Clipboard board;
  board.set_write_limit(std::chrono::milliseconds(200));
  auto r = board.set_content(ClipContent::text(std::string(1 << 20, 'a')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to write clipboard: Timeout after 200ms");
  EXPECT_FALSE(board.owner_pid());
  for (long pid : fake.pids()) EXPECT_TRUE(test::process_gone(pid)) << pid;
}

// Every operation reports the same missing-tool text. set_file_reference is unsupported whether or
// not the tool exists.
TEST(X11Fake, MissingXclip) {
  FakeTools fake({});
  X11Clipboard board;
  const std::string text = "clipboard tool not found: xclip. Install: sudo pacman -S xclip";
  EXPECT_EQ(board.get_content().error().text(), text);
  EXPECT_EQ(board.get_image().error().text(), text);
  EXPECT_EQ(board.get_files().error().text(), text);
  EXPECT_EQ(board.set_content(ClipContent::text("x")).error().text(), text);
  EXPECT_FALSE(board.has_files());
  EXPECT_FALSE(board.is_available());
  EXPECT_EQ(board.set_file_reference("/tmp/x").error().text(), "unsupported platform");
  board.detach();
}

}  // namespace
}  // namespace quillmet::clipboard
