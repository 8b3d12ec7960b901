// The X11 backend against the real xclip on an Xvfb this test starts itself (on a free display
// number) and stops at the end. The machine's own DISPLAY is never used.
#include <fstream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "clipboard/restore.hpp"
#include "clipboard/x11.hpp"
#include "logging/log.hpp"
#include "png_fixture.hpp"
#include "support/fake_tools/fake_tools.hpp"
#include "support/temp_dir.hpp"
#include "utils/utils.hpp"

extern char** environ;

namespace quillmet::clipboard {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

class Xvfb : public ::testing::Environment {
 public:
  void SetUp() override {
    // A random high display number keeps parallel test processes from racing for the same
    // low numbers; Xvfb's own lock refuses a taken one, and then another is tried.
    std::random_device rd;
    std::mt19937 rng(rd());
    for (int attempt = 0; attempt < 20 && pid_ < 0; ++attempt) {
      int n = std::uniform_int_distribution<int>(100, 999)(rng);
      if (fs::exists(fmt::format("/tmp/.X{}-lock", n)) || fs::exists(fmt::format("/tmp/.X11-unix/X{}", n))) continue;
      start(n);
    }
    ASSERT_GT(pid_, 0) << "Xvfb could not be started";
    wayland_.emplace("WAYLAND_DISPLAY", std::nullopt);
  }
  void TearDown() override {
    display_.reset();
    wayland_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  void start(int n) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto display = fmt::format(":{}", n);
    // -noreset: a server resets when its last client leaves, and a client connecting during
    // that reset (an owner starting just as a reader quits) is dropped.
    const char* argv[] = {"Xvfb", display.c_str(), "-displayfd", "3", "-nolisten", "tcp", "-noreset",
                          "-screen", "0", "320x240x24", nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return;
    }
    // Xvfb writes the display number once it accepts connections, or exits when it cannot.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&p, 1, 15000) == 1) {
      char buf[16];
      ssize_t got = ::read(fds[0], buf, sizeof buf);
      if (got <= 0) break;
      number.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    pid_ = pid;
    display_.emplace("DISPLAY", display);
  }

  pid_t pid_ = -1;
  std::optional<ScopedEnv> display_;
  std::optional<ScopedEnv> wayland_;
};

const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new Xvfb);

// What a separate xclip reads from the clipboard.
std::string xclip_out(std::vector<std::string> target = {}) {
  std::vector<std::string> args{"-selection", "clipboard"};
  args.insert(args.end(), target.begin(), target.end());
  args.push_back("-o");
  auto out = utils::run_command_native_timeout("xclip", args);
  if (!out) return "<nothing: " + out.error() + ">";
  if (!out->status.success()) return "<nothing: " + std::string(as_chars(out->err)) + ">";
  return std::string(as_chars(out->out));
}

// A write returns once xclip has its input; it takes the selection a moment later.
std::string xclip_out_once(const std::string& want) {
  std::string got;
  for (int i = 0; i < 100; ++i) {
    got = xclip_out();
    if (got == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return got;
}

void wait_for_target(const std::string& target) {
  for (int i = 0; i < 100 && xclip_out({"-t", "TARGETS"}).find(target) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// An outside program owning the clipboard with one target, as a file manager would.
class OutsideOwner {
 public:
  OutsideOwner(const std::string& target, const std::string& data) {
    auto child = utils::Child::spawn("xclip", {"-selection", "clipboard", "-t", target, "-quiet", "-i"},
                                     {.in = utils::Stdio::Pipe, .out = utils::Stdio::Null, .err = utils::Stdio::Null,
                                      .own_process_group = true});
    EXPECT_TRUE(child);
    child_.emplace(std::move(*child));
    EXPECT_TRUE(child_->write_stdin(as_bytes(data), std::chrono::milliseconds(3000)));
    child_->close_stdin();
    wait_for_target(target);
  }
  ~OutsideOwner() {
    (void)child_->kill();
    (void)child_->wait();
  }

 private:
  std::optional<utils::Child> child_;
};

TEST(X11Real, TextRoundTripsThroughASeparateXclip) {
  X11Clipboard board;
  ASSERT_TRUE(board.is_available());
  ASSERT_TRUE(board.set_content(ClipContent::text("hello from quillmet \xC3\xA9")));
  EXPECT_EQ(xclip_out_once("hello from quillmet \xC3\xA9"), "hello from quillmet \xC3\xA9");
  X11Clipboard reader;
  auto item = reader.get_content();
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->as_text(), "hello from quillmet \xC3\xA9");

  std::string big(3 * 1024 * 1024, 'b');
  big[1234567] = 'c';
  ASSERT_TRUE(board.set_content(ClipContent::text(big)));
  EXPECT_EQ(xclip_out_once(big), big);
}

TEST(X11Real, PngTargetIsReadBackAsAnImage) {
  auto png = test::make_png(64, 48);
  X11Clipboard board;
  ASSERT_TRUE(board.set_content(ClipContent::image(png, "image/png")));
  wait_for_target("image/png");
  X11Clipboard reader;
  auto item = reader.get_content();
  ASSERT_TRUE(item) << item.error().text() << "; targets: " << xclip_out({"-t", "TARGETS"}) << "; owner "
                    << (board.owner_pid() && !test::process_dead_now(*board.owner_pid()) ? "running" : "gone")
                    << "; DISPLAY=" << std::getenv("DISPLAY");
  EXPECT_EQ(item->content_type, ContentType::image("image/png"));
  EXPECT_EQ(item->data, png);
}

TEST(X11Real, UriListOfCopiedFiles) {
  test::TempDir dir;
  std::ofstream(dir / "first file.txt") << "one";
  std::ofstream(dir / "second.txt") << "two";
  auto first = "file://" + dir.path().string() + "/first%20file.txt";
  X11Clipboard board;
  {
    OutsideOwner owner("text/uri-list", first + "\r\nfile://" + (dir / "second.txt").string() + "\r\n");
    auto files = board.get_files();
    ASSERT_TRUE(files) << files.error().text();
    EXPECT_EQ(*files, (std::vector<fs::path>{dir / "first file.txt", dir / "second.txt"}));
    EXPECT_TRUE(board.has_files());
    auto item = board.get_content();
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().kind, ClipboardErrorKind::NoImage);
  }
  OutsideOwner owner("text/uri-list", first + "\n");
  auto item = board.get_content();
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->content_type, ContentType::file("first file.txt"));
  EXPECT_EQ(std::string(as_chars(item->data)), "one");
}

TEST(X11Real, SuccessiveOwnersHandOver) {
  logging::Capture log;
  X11Clipboard board;
  ASSERT_TRUE(board.set_content(ClipContent::text("one")));
  auto first = board.owner_pid();
  ASSERT_TRUE(first);
  ASSERT_EQ(xclip_out_once("one"), "one");  // the first owner holds the selection
  ASSERT_TRUE(board.set_content(ClipContent::text("two")));
  // The first owner quit by itself on losing the selection; nobody had to kill it.
  EXPECT_TRUE(test::process_dead_now(*first));
  EXPECT_FALSE(log.contains("did not yield within 500ms"));
  EXPECT_EQ(xclip_out_once("two"), "two");

  // Another value taking the selection makes this value's owner quit; the next read reaps it.
  {
    X11Clipboard other;
    ASSERT_TRUE(other.set_content(ClipContent::text("three")));
    auto mine = board.owner_pid();
    ASSERT_TRUE(mine);
    ASSERT_TRUE(test::process_gone(*mine));
    auto item = board.get_content();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->as_text(), "three");
    EXPECT_FALSE(board.owner_pid());
  }
}

TEST(X11Real, DroppingTheValueRemovesItsContentUnlessDetached) {
  {
    X11Clipboard board;
    ASSERT_TRUE(board.set_content(ClipContent::text("gone")));
  }
  EXPECT_TRUE(xclip_out().starts_with("<nothing")) << xclip_out();
  X11Clipboard reader;
  EXPECT_EQ(reader.get_content().error().kind, ClipboardErrorKind::NoImage);
  {
    X11Clipboard board;
    ASSERT_TRUE(board.set_content(ClipContent::text("kept")));
    board.detach();
  }
  EXPECT_EQ(xclip_out_once("kept"), "kept");
  X11Clipboard next;
  ASSERT_TRUE(next.set_content(ClipContent::text("after")));  // the detached owner quits now
  EXPECT_EQ(xclip_out_once("after"), "after");
}

TEST(X11Real, RestorePutsTheSavedImageBack) {
  test::TempDir home;
  ScopedEnv h("HOME", home.path().string());
  auto sync = home.path() / ".quillmet" / "sync";
  fs::create_directories(sync);
  auto png = test::make_png(32, 32);
  std::ofstream(sync / "img_20260314_beef.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  {
    X11Clipboard board;
    ASSERT_TRUE(board.set_content(ClipContent::text("~/.quillmet/sync/img_20260314_beef.png")));
    xclip_out_once("~/.quillmet/sync/img_20260314_beef.png");
    EXPECT_EQ(restore::restore_clipboard_from_sync_path(), content::hash_bytes(png));
  }
  wait_for_target("image/png");
  X11Clipboard reader;
  auto item = reader.get_content();
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->content_type, ContentType::image("image/png"));
  EXPECT_EQ(item->data, png);
  // Leave nothing running: a new owner makes the detached one quit, and is killed with its value.
  ASSERT_TRUE(reader.set_content(ClipContent::text("done")));
}

}  // namespace
}  // namespace quillmet::clipboard
