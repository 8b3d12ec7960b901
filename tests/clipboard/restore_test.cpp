/*
 * Tests two things: that create_clipboard picks the Wayland backend exactly when the Wayland
 * socket accepts connections, and that restore_clipboard_from_sync_path turns clipboard text
 * naming a file in the sync folder back into that file's content. RestoreTest points HOME at a
 * temporary directory and clears WAYLAND_DISPLAY, so the fake xclip serves every read and write.
 * Each restore test sets the clipboard text and calls the restore function. It then compares the
 * returned hash and checks what the fake recorded as written, or that nothing was written at all.
 */
#include "clipboard/restore.hpp"

#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "clipboard/mod.hpp"
#include "clipboard/wayland.hpp"
#include "clipboard/x11.hpp"
#include "png_fixture.hpp"
#include "support/fake_tools/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::clipboard {
namespace {

namespace fs = std::filesystem;
using test::FakeTools;
using test::ScopedEnv;

// Makes a Unix stream socket at path that accepts connections. The path is cut to fit sun_path. A
// failed bind or listen only marks the test failed, and the descriptor is still returned.
int listen_unix(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

// WAYLAND_DISPLAY stays set for the whole test, and only the socket file comes and goes. So the
// choice has to depend on the socket answering, not on the variable being present.
TEST(CreateClipboard, WaylandExactlyWhenItsSocketAnswers) {
  test::TempDir runtime;
  FakeTools fake;
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
  ScopedEnv way("WAYLAND_DISPLAY", "wayland-q");
  ScopedEnv display("DISPLAY", std::nullopt);
  {
    // No socket yet, and no X11 display either: still X11, which then is not available.
    auto board = create_clipboard();
    EXPECT_NE(dynamic_cast<X11Clipboard*>(board.get()), nullptr);
    EXPECT_FALSE(board->is_available());
  }
  // $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY now resolves to a listening socket, so a connection to it
  // succeeds.
  int fd = listen_unix(runtime / "wayland-q");
  // An X11 display that answers too does not change the choice.
  int x11 = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(x11, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(x11, 4), 0);
  // The address has port 0, so the kernel picks a free port, and getsockname reads that port back
  // so DISPLAY can name it.
  socklen_t len = sizeof a;
  ::getsockname(x11, reinterpret_cast<sockaddr*>(&a), &len);
  ScopedEnv reachable("DISPLAY", fmt::format("127.0.0.1:{}", ntohs(a.sin_port) - 6000));
  // Proves X11 really is usable here, so the Wayland result below is a preference and not a
  // fallback.
  ASSERT_TRUE(X11Clipboard().is_available());
  auto board = create_clipboard();
  EXPECT_NE(dynamic_cast<WaylandClipboard*>(board.get()), nullptr);
  EXPECT_TRUE(board->is_available());
  // The shared-pointer factory must make the same choice.
  EXPECT_NE(dynamic_cast<WaylandClipboard*>(create_clipboard_arc().get()), nullptr);
  ::close(x11);
  ::close(fd);
}

class RestoreTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so home_ exists before home_env_ reads its path.
  // Pointing HOME at it makes "~" in clipboard text expand into the temporary directory.
  RestoreTest()
      : home_env_("HOME", home_.path().string()),
        wayland_("WAYLAND_DISPLAY", std::nullopt),
        sync_(home_.path() / ".quillmet" / "sync") {
    fs::create_directories(sync_);
    // UTF8_STRING in the target list makes the clipboard read as text.
    fake_.set("xclip.TARGETS", "out", "TARGETS\nUTF8_STRING\n");
  }

  // Sets what the fake xclip prints when the clipboard text is read.
  void clipboard_text(const std::string& text) { fake_.set("xclip.text", "out", text); }

  // The write finished once the fake owner recorded itself.
  std::optional<std::string> written(const std::string& key) {
    // Polls up to 1000 times, 5 ms apart, which is about five seconds, before giving up with
    // nullopt. The key names the fake's recorded input, stored under key + ".in".
    for (int i = 0; i < 1000; ++i) {
      if (!fake_.pids("owners").empty()) return fake_.read(key + ".in");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  // Looks for any recorded command line ending in xclip's "-i" input flag. Calls pile up over a
  // test, so true means no write ran at any point so far.
  bool nothing_written() const {
    for (auto& c : fake_.calls()) {
      if (c.ends_with("-i")) return false;
    }
    return true;
  }

  test::TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv wayland_;
  FakeTools fake_;
  fs::path sync_;
};

TEST_F(RestoreTest, SavedImageGoesBackOnTheClipboard) {
  auto png = test::make_png();
  // Writes a valid PNG into the sync folder.
  std::ofstream(sync_ / "img_20260314_00ab.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                                           static_cast<std::streamsize>(png.size()));
  // Spaces and a trailing newline around a "~"-relative path are tolerated, and the path still
  // resolves to the file.
  clipboard_text("  ~/.quillmet/sync/img_20260314_00ab.png \n");
  auto hash = restore::restore_clipboard_from_sync_path();
  // The result is the hash of the file's bytes, not of the path text.
  ASSERT_EQ(hash, content::hash_bytes(png));
  // The fake's key is the target with "/" replaced by "_", so this is the image/png write.
  EXPECT_EQ(written("xclip.image_png"), std::string(as_chars(png)));
}

TEST_F(RestoreTest, JpegIsRestoredAsJpeg) {
  // The upper-case extension still counts as JPEG, and here the clipboard holds an absolute path
  // rather than a "~" one.
  std::ofstream(sync_ / "photo.JPG") << "jpeg bytes";
  clipboard_text((sync_ / "photo.JPG").string());
  ASSERT_EQ(restore::restore_clipboard_from_sync_path(), content::hash_bytes("jpeg bytes"));
  EXPECT_EQ(written("xclip.image_jpeg"), "jpeg bytes");
}

// A file that is not an image is not read. Its fully expanded path goes back on the clipboard as
// text, and the hash is of that path string.
TEST_F(RestoreTest, OtherFilesAreWrittenBackAsTheirExpandedPath) {
  std::ofstream(sync_ / "note.txt") << "hi";
  clipboard_text("~/.quillmet/sync/note.txt");
  auto full = (sync_ / "note.txt").string();
  ASSERT_EQ(restore::restore_clipboard_from_sync_path(), content::hash_bytes(full));
  EXPECT_EQ(written("xclip.text"), full);
}

TEST_F(RestoreTest, NothingIsWrittenForPathsOutsideTheSyncFolder) {
  auto q = home_.path() / ".quillmet";
  fs::create_directories(q / "sync2");
  std::ofstream(q / "sync2" / "x.png") << "x";
  std::ofstream(q / "secret.png") << "x";
  std::ofstream(home_.path() / "outside.png") << "x";
  // The link sits inside the sync folder but points outside it.
  fs::create_symlink(home_.path() / "outside.png", sync_ / "link.png");
  fs::create_directories(sync_ / "sub");
  ::mkfifo((sync_ / "pipe.png").c_str(), 0600);
  const char* cases[] = {
      "~/.quillmet/sync2/x.png",          // a sibling whose name begins with the folder's
      "~/.quillmet/sync/../secret.png",   // leaves through ".."
      "~/.quillmet/sync/sub/../../secret.png",
      "~/.quillmet/sync/link.png",        // leaves through a link
      "~/.quillmet/sync/missing.png",
      "~/.quillmet/sync/pipe.png",        // not a regular file: neither read nor waited on
      "/etc/hostname",
      "just some text",
      "",
  };
  // Every case must return nullopt and must not have started any write.
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    clipboard_text(text);
    EXPECT_EQ(restore::restore_clipboard_from_sync_path(), std::nullopt);
    EXPECT_TRUE(nothing_written());
  }
}

// A clipboard offering only image/png, or no targets at all, is never read as a path.
TEST_F(RestoreTest, NonTextClipboardIsLeftAlone) {
  fake_.set("xclip.TARGETS", "out", "image/png\n");
  fake_.set("xclip.image_png", "out", std::string(as_chars(test::make_png())));
  EXPECT_EQ(restore::restore_clipboard_from_sync_path(), std::nullopt);
  fake_.set("xclip.TARGETS", "out", "");
  EXPECT_EQ(restore::restore_clipboard_from_sync_path(), std::nullopt);
  EXPECT_TRUE(nothing_written());
}

}  // namespace
}  // namespace quillmet::clipboard
