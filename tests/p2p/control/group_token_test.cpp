/*
 * Tests the group token: the form of generated tokens, refusal of empty or placeholder input, and
 * the trimmed write to settings.toml. They also check the owner-only file mode, the cache refresh
 * and the single reconnect command queued after a replace. The fixture points QUILLMET_CONFIG_DIR
 * at a fresh temporary directory. It clears both the process-wide settings cache and the command
 * queue before and after each test, so counts such as pending_for_test() start at zero and nothing
 * leaks between tests.
 */
#include "p2p/control/group_token.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "p2p/control/command.hpp"
#include "p2p/control/settings.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::p2p::control {
namespace {

// Members are initialised in declaration order, so dir must come before env and file, which both
// read dir.path().
class GroupToken : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv env{"QUILLMET_CONFIG_DIR", dir.path().string()};
  std::filesystem::path file = dir.path() / "settings.toml";
  void SetUp() override {
    settings::reset_cache_for_test();
    command::clear_for_test();
  }
  void TearDown() override {
    settings::reset_cache_for_test();
    command::clear_for_test();
  }
  // Yields an empty string when the file does not exist, so comparisons never throw on a missing
  // file.
  std::string stored_text() { return fs::read_text(file).value_or(""); }
};

TEST_F(GroupToken, GeneratedForm) {
  auto a = settings::generate_group_token();
  auto b = settings::generate_group_token();
  EXPECT_NE(a, b);
  // Two calls must differ, and each token must be the 5-character prefix "qmgt_" followed by 32
  // lowercase hex digits, 37 characters in all.
  for (const auto& t : {a, b}) {
    ASSERT_EQ(t.size(), 37u);
    auto hex = t.substr(5);
    EXPECT_EQ(t.substr(0, 5), "qmgt_");
    EXPECT_TRUE(std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    // The thirteenth hex digit is fixed, unlike the rest.
    EXPECT_EQ(hex[12], '4');
  }
}

TEST_F(GroupToken, RefusalsChangeNothing) {
  struct Case {
    std::string_view token;
    std::string_view error;
  };
  // Blank input is trimmed to empty before the check, and the placeholder check also trims, so "
  // [redacted]  " is refused like the bare form.
  const Case cases[] = {
      {"   ", "group_token must not be empty"},
      {"", "group_token must not be empty"},
      {"[redacted:0a1b2c3d]", "group_token must not be the redacted placeholder returned by GET /api/settings"},
      {"  [redacted]  ", "group_token must not be the redacted placeholder returned by GET /api/settings"},
  };
  for (const auto& c : cases) {
    auto r = settings::replace_group_token_and_reconnect(c.token);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error(), c.error);
  }
  // Every refusal happens before any write or queueing, so no settings file appears and no command
  // is pending.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(command::pending_for_test(), 0u);
  // Placeholder detection is case-sensitive: capital letters are a token like any other.
  EXPECT_EQ(*settings::replace_group_token("[REDACTED:0A1B2C3D]"), "[REDACTED:0A1B2C3D]");
}

TEST_F(GroupToken, StoresTrimmedWithDefaultsAndQueuesOneReconnect) {
  // Surrounding blanks are trimmed. Both the return value and the stored token are "qmgt_abc".
  auto r = settings::replace_group_token_and_reconnect("  qmgt_abc  ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "qmgt_abc");
  auto loaded = settings::load_app_settings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->group_token, "qmgt_abc");
  // No file existed, so every other key is written with its built-in default.
  EXPECT_EQ(loaded->max_peers, Settings::defaults().max_peers);
  auto cached = settings::get_cached_settings();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->group_token, "qmgt_abc");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared: 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cmds = GlobalCommandSource{}.take_commands();
  ASSERT_EQ(cmds.size(), 1u);
  // The reconnect command carries the new token in its middle field and leaves the other two
  // empty.
  EXPECT_EQ(cmds[0], PeerCommand(cmd::ReconnectHub{std::nullopt, "qmgt_abc", std::nullopt}));
}

// An identical token skips the rewrite, so the text and mtime stay unchanged. The cache is still
// refilled after the reset on the next lines, and one reconnect is still queued.
TEST_F(GroupToken, SameTokenLeavesTheFileButStillReconnects) {
  ASSERT_TRUE(settings::replace_group_token("qmgt_same"));
  auto before = std::filesystem::last_write_time(file);
  auto text = stored_text();
  settings::reset_cache_for_test();
  ASSERT_TRUE(settings::replace_group_token_and_reconnect("qmgt_same"));
  EXPECT_EQ(stored_text(), text);
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
  EXPECT_TRUE(settings::get_cached_settings());
  EXPECT_EQ(command::pending_for_test(), 1u);
}

TEST_F(GroupToken, NormalisesTheStoredHubUrl) {
  ASSERT_TRUE(fs::write_atomic(file, std::string_view("hub_url = \"ws://hub.example:8080\"\n")));
  ASSERT_TRUE(settings::replace_group_token("qmgt_x"));
  EXPECT_NE(stored_text().find("hub_url = \"http://hub.example:8080\""), std::string::npos) << stored_text();
}

TEST_F(GroupToken, QueueFullKeepsTheStoredToken) {
  // Fills the queue with 256 List commands, the capacity named in the expected error. The token is
  // written before the reconnect is queued, so the failure still leaves it stored.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(command::queue_impl(cmd::List{}));
  auto r = settings::replace_group_token_and_reconnect("qmgt_full");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "token stored, but hub reconnect queue failed: command queue full (256 pending) — retry shortly");
  EXPECT_EQ(settings::load_app_settings()->group_token, "qmgt_full");
}

}  // namespace
}  // namespace quillmet::p2p::control
