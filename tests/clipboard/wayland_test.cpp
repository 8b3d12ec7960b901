/*
 * Tests WaylandClipboard against fake wl-paste and wl-copy tools, where each MIME type key can be
 * given output, an exit status, error text or a hang. Reads start from the types listing. A file
 * URI list takes precedence over text, and a failed image read falls back to text. The recorded
 * call list shows which commands actually ran. Writes pipe the bytes to wl-copy under a type
 * chosen from the content, and a write limit stops a writer that hangs. Missing tools, defaults of
 * the clipboard interface and saving clipboard images to disk are covered too.
 */
#include "clipboard/wayland.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "clipboard/file_list.hpp"
#include "png_fixture.hpp"
#include "support/fake_tools/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::clipboard {
namespace {

using test::FakeTools;

// Both overloads turn owned bytes or a view into a std::string, so they compare directly with the
// fake's text.
std::string str(const Bytes& b) { return std::string(as_chars(b)); }
std::string str(ByteView b) { return std::string(as_chars(b)); }

// True only if a recorded call equals line exactly, arguments included. This is why a bare
// "wl-paste" never matches a typed read.
bool called(const FakeTools& f, const std::string& line) {
  for (auto& c : f.calls()) {
    if (c == line) return true;
  }
  return false;
}

// A type counts as text when it contains a text-like substring, even inside an unrelated name such
// as SOMESTRING. The trailing newline of the content is kept.
TEST(WaylandClipboard, TextIsASubstringTestAndNothingIsTrimmed) {
  struct Case {
    const char* types;
    bool text;
  } cases[] = {
      {"text/plain;charset=utf-8\n", true},
      {"MY_TEXT_TYPE\n", true},
      {"SOMESTRING\n", true},
      {"application/json\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.types);
    FakeTools fake;
    fake.set("wl-paste.types", "out", c.types);
    fake.set("wl-paste.text", "out", "hello\n");
    WaylandClipboard board;
    auto item = board.get_content();
    if (c.text) {
      ASSERT_TRUE(item) << item.error().text();
      EXPECT_EQ(item->as_text(), "hello\n");
    } else {
      ASSERT_FALSE(item);
      // A listing with neither text nor an image gives the NoImage error.
      EXPECT_EQ(item.error().text(), "no image in clipboard");
    }
  }
}

// Only JPEG is offered, yet the image read asks for PNG. That read fails with exit 1, so
// get_content falls back to text. get_image instead reports the tool's stderr inside its error.
TEST(WaylandClipboard, ImageAskedAsPngFallsBackToTextWhenThatFails) {
  FakeTools fake;
  fake.set("wl-paste.types", "out", "image/jpeg\ntext/plain\n");
  fake.set("wl-paste.image_png", "exit", "1");
  fake.set("wl-paste.image_png", "err", "No suitable type of content copied");
  fake.set("wl-paste.text", "out", "caption");
  WaylandClipboard board;
  auto item = board.get_content();
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->as_text(), "caption");
  EXPECT_TRUE(called(fake, "wl-paste --type image/png"));
  auto image = board.get_image();
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().text(), "failed to read clipboard: No suitable type of content copied");
}

// Ten bytes of a PNG pass as an image because no completeness check is made. An empty output,
// however, counts as no image.
TEST(WaylandClipboard, ImagesAreReturnedWithoutCompletenessTest) {
  FakeTools fake;
  fake.set("wl-paste.types", "out", "image/png\n");
  auto png = test::make_png();
  fake.set("wl-paste.image_png", "out", str(ByteView(png).first(10)));
  WaylandClipboard board;
  auto item = board.get_content();
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->content_type, ContentType::image("image/png"));
  EXPECT_EQ(item->data.size(), 10u);

  fake.set("wl-paste.image_png", "out", "");
  auto empty = board.get_image();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ClipboardErrorKind::NoImage);
}

// "text/uri-list" becomes the key "text_uri-list". A single file URI yields that file's bytes,
// named by its file name. Two URIs are refused by get_content but still listed by get_files.
TEST(WaylandClipboard, FileListsGiveOneFileOrNothing) {
  test::TempDir dir;
  std::ofstream(dir / "one.txt") << "first";
  std::ofstream(dir / "two.txt") << "second";
  FakeTools fake;
  fake.set("wl-paste.types", "out", "text/uri-list\ntext/plain\n");
  fake.set("wl-paste.text", "out", "should not be read");
  WaylandClipboard board;

  fake.set("wl-paste.text_uri-list", "out", "file://" + (dir / "one.txt").string() + "\n");
  auto one = board.get_content();
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->content_type, ContentType::file("one.txt"));
  EXPECT_EQ(str(one->data), "first");

  fake.set("wl-paste.text_uri-list", "out",
           "file://" + (dir / "one.txt").string() + "\nfile://" + (dir / "two.txt").string() + "\n");
  auto two = board.get_content();
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind, ClipboardErrorKind::NoImage);
  EXPECT_FALSE(called(fake, "wl-paste"));  // refused lists never fall through to text
  auto files = board.get_files();
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 2u);
  EXPECT_TRUE(board.has_files());
}

// Empty text still runs wl-copy with text/plain and pipes nothing. File content goes out as
// application/octet-stream, whatever its name. A failing exit puts the tool's stderr into the
// error.
TEST(WaylandClipboard, WritesPipeTheBytesWithTheirType) {
  FakeTools fake;
  WaylandClipboard board;
  ASSERT_TRUE(board.set_content(ClipContent::text("")));
  EXPECT_TRUE(called(fake, "wl-copy --type text/plain"));
  EXPECT_EQ(fake.read("wl-copy.text_plain.in"), "");

  auto png = test::make_png();
  ASSERT_TRUE(board.set_content(ClipContent::image(png, "image/png")));
  EXPECT_EQ(fake.read("wl-copy.image_png.in"), str(png));
  ASSERT_TRUE(board.set_content(ClipContent::file(to_bytes("raw"), "a.bin")));
  EXPECT_EQ(fake.read("wl-copy.application_octet-stream.in"), "raw");

  fake.set("wl-copy.text_plain", "exit", "1");
  fake.set("wl-copy.text_plain", "err", "compositor said no");
  auto fail = board.set_content(ClipContent::text("x"));
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().text(), "failed to write clipboard: compositor said no");
}

// The fake hangs. Ten bytes fit in the pipe, so the limit hits while waiting for exit. 1 MiB is
// larger than a default pipe buffer, so the limit hits while still writing.
TEST(WaylandClipboard, AWriteThatHangsIsStoppedWithEverythingItStarted) {
  FakeTools fake;
  fake.set("wl-copy.text_plain", "hang");
  WaylandClipboard board;
  board.set_write_limit(std::chrono::milliseconds(200));
  for (std::size_t size : {std::size_t{10}, std::size_t{1} << 20}) {  // waits for exit / for reading
    SCOPED_TRACE(size);
    auto r = board.set_content(ClipContent::text(std::string(size, 'a')));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "failed to write clipboard: Timeout after 200ms");
  }
  // Whatever the fake got to start before the limit is gone with it.
  for (long pid : fake.pids()) EXPECT_TRUE(test::process_gone(pid)) << pid;
}

// The constructor argument lists which fake tools exist. First only wl-paste, so writing names
// wl-copy; then none at all.
TEST(WaylandClipboard, MissingToolsAreNamed) {
  {
    FakeTools fake({"wl-paste"});
    WaylandClipboard board;
    auto w = board.set_content(ClipContent::text("x"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "clipboard tool not found: wl-copy. Install: sudo pacman -S wl-clipboard");
  }
  FakeTools none({});
  WaylandClipboard board;
  auto r = board.get_content();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "clipboard tool not found: wl-paste. Install: sudo pacman -S wl-clipboard");
  EXPECT_EQ(board.get_image().error().kind, ClipboardErrorKind::ToolNotFound);
  EXPECT_EQ(board.get_files().error().kind, ClipboardErrorKind::ToolNotFound);
  EXPECT_FALSE(board.has_files());
  EXPECT_FALSE(board.is_available());
  // With no owner ever started, detach must still complete.
  board.detach();
}

// WaylandClipboard has no file references and no change count. Nothing it holds came from the own
// device.
TEST(ClipboardDefaults, FileReferencesAndSaving) {
  FakeTools fake;
  test::TempDir dir;
  WaylandClipboard board;
  EXPECT_FALSE(board.supports_file_reference());
  EXPECT_EQ(board.set_file_reference("/tmp/x").error().text(), "unsupported platform");
  EXPECT_EQ(board.change_count(), std::nullopt);
  EXPECT_FALSE(board.came_from_own_device());

  fake.set("wl-paste.types", "out", "text/plain\n");
  // With only text on the clipboard, the JPEG save fails before creating anything on disk.
  auto none = board.save_to_file_jpeg(dir / "jpeg-out", 80);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ClipboardErrorKind::NoImage);
  EXPECT_FALSE(std::filesystem::exists(dir / "jpeg-out"));

  auto png = test::make_png();
  fake.set("wl-paste.types", "out", "image/png\n");
  fake.set("wl-paste.image_png", "out", str(png));
  // Missing parent directories are created, and the file gets a "clipboard_" name prefix.
  auto saved = board.save_to_file(dir / "new" / "deeper");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->parent_path(), dir / "new" / "deeper");
  EXPECT_TRUE(saved->filename().string().starts_with("clipboard_"));
  std::ifstream in(*saved, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), str(png));

  // The PNG is re-encoded, and the result gets a .jpg extension.
  auto jpeg = board.save_to_file_jpeg(dir / "jpeg-out", 70);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  EXPECT_EQ(jpeg->extension(), ".jpg");
  EXPECT_GT(std::filesystem::file_size(*jpeg), 0u);

  // These bytes are not a decodable image, so the decode step fails. Its message is wrapped twice
  // in the "failed to save image" prefix.
  fake.set("wl-paste.image_png", "out", "this is no image but long enough to pass as one");
  auto bad = board.save_to_file_jpeg(dir / "jpeg-out", 70);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("failed to save image: failed to save image: decode: "))
      << bad.error().text();
}

}  // namespace
}  // namespace quillmet::clipboard
