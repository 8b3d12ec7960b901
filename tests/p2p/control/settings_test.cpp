// Loading, saving and the process-wide cache of the settings.
#include "p2p/control/settings.hpp"

#include <fstream>
#include <optional>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "logging/log.hpp"
#include "settings/store.hpp"
#include "support/clock.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::p2p::control {
namespace {

using namespace std::chrono_literals;

// Fixture that points QUILLMET_CONFIG_DIR at a fresh temporary directory for every test and clears
// the process-wide settings cache on both sides. It also puts back whatever value the variable had
// before, so no test reads a real config directory or inherits another test's cached record.
class SettingsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Remembers an existing value before overriding it, so TearDown can restore it instead of
    // unsetting a variable the surrounding process relies on.
    if (const char* old = std::getenv("QUILLMET_CONFIG_DIR")) old_env = old;
    ::setenv("QUILLMET_CONFIG_DIR", dir.c_str(), 1);
    // The cache outlives each test; without clearing it, a record cached from an earlier directory
    // could answer loads and the new file would never be read.
    settings::reset_cache_for_test();
  }
  void TearDown() override {
    // Cleared before the variable is restored, so nothing read from the temporary directory
    // survives into the next test.
    settings::reset_cache_for_test();
    if (old_env) {
      ::setenv("QUILLMET_CONFIG_DIR", old_env->c_str(), 1);
    } else {
      ::unsetenv("QUILLMET_CONFIG_DIR");
    }
  }

  // Creates the directory on demand and overwrites the file byte for byte; binary mode keeps any
  // invalid UTF-8 bytes exactly as given.
  void write_settings(std::string_view text) {
    std::filesystem::create_directories(dir);
    std::ofstream(file, std::ios::binary) << text;
  }
  // Yields "<missing>" when the file cannot be read, so before/after comparisons still work when
  // no file exists yet.
  std::string file_text() const { return fs::read_text(file).value_or("<missing>"); }
  // Parses what is on disk right now, independent of the cache; value() throws if parsing fails,
  // which fails the test.
  Settings stored() const { return settings::parse_toml(file_text()).value(); }

  // The manual clock lets tests step onto either side of the five-second cache window exactly,
  // without sleeping.
  test::ScopedManualClock clock;
  test::TempDir tmp;
  // A subdirectory that is not created up front, so a save with no prior file also exercises
  // creation of the config directory.
  std::filesystem::path dir = tmp / "cfg";
  std::filesystem::path file = dir / "settings.toml";
  std::optional<std::string> old_env;
};

// Logged once per actual file read, so counting it separates real reads from cache hits.
constexpr std::string_view kLoaded = "Loaded settings from";

// At t=0 the load reads max_peers 5 and caches it. The file is then rewritten to 6, but loads at
// 4999 ms still return 5 and only one read is logged. At 5000 ms the entry counts as stale,
// get_cached_settings yields nothing, and the next load reads 6, which logs a second read.
TEST_F(SettingsCacheTest, LoadsWithinFiveSecondsReadTheFileOnce) {
  write_settings("max_peers = 5\n");
  logging::Capture cap;
  ASSERT_EQ(settings::load_app_settings()->max_peers, 5u);
  write_settings("max_peers = 6\n");
  clock->advance(4999ms);
  EXPECT_EQ(settings::load_app_settings()->max_peers, 5u);
  EXPECT_EQ(settings::load_settings_cached().max_peers, 5u);
  EXPECT_EQ(cap.count(kLoaded), 1u);
  clock->advance(1ms);  // 5 s after the store: stale
  EXPECT_EQ(settings::get_cached_settings(), std::nullopt);
  EXPECT_EQ(settings::load_app_settings()->max_peers, 6u);
  EXPECT_EQ(cap.count(kLoaded), 2u);
}

TEST_F(SettingsCacheTest, LoadNormalisesButDoesNotValidate) {
  write_settings("hub_url = \"  wss://hub.example.com  \"\ngroup_token = \"\"\nmax_peers = 0\n");
  auto s = settings::load_app_settings();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->hub_url, "https://hub.example.com");
  EXPECT_EQ(s->group_token, std::nullopt);
  EXPECT_EQ(s->max_peers, 0u);
  EXPECT_EQ(settings::get_cached_settings(), *s);
}

// set_cached_settings keeps its own copy, so changing the caller's record afterwards leaves "dark"
// in the cache.
TEST_F(SettingsCacheTest, CachedEntryIsACopy) {
  Settings s = Settings::defaults();
  s.theme = "dark";
  settings::set_cached_settings(s);
  s.theme = "light";
  auto cached = settings::get_cached_settings();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->theme, "dark");
}

// A failed read caches defaults for the window while the file stays in place. At 4 s a load still
// returns those defaults as success. At 5 s the window has passed, the file is read again, and the
// same failure comes back.
TEST_F(SettingsCacheTest, FailedLoadFallsBackToDefaultsForTheCacheWindow) {
  write_settings("theme = \"\xff\"\n");  // not UTF-8: unreadable, left in place
  auto failed = settings::load_app_settings();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to load settings: Failed to read settings file");

  EXPECT_EQ(settings::load_settings_cached(), Settings::defaults());
  clock->advance(4s);
  auto again = settings::load_app_settings();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Settings::defaults());
  clock->advance(1s);
  EXPECT_FALSE(settings::load_app_settings());
}

// Placing the config directory under a regular file makes directory creation fail; load and save
// both report this store error rather than falling back to defaults.
TEST_F(SettingsCacheTest, StoreThatCannotBeOpened) {
  std::ofstream(tmp / "file") << "";
  ::setenv("QUILLMET_CONFIG_DIR", (tmp / "file" / "sub").c_str(), 1);
  auto r = settings::load_app_settings();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create settings store: Failed to create config directory");
  auto w = settings::save_app_settings(Settings::defaults());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Failed to create settings store: Failed to create config directory");
}

// On save, the group token and hub URL already on disk replace the caller's values, while other
// fields such as max_peers come from the caller. The merged record is what gets cached.
TEST_F(SettingsCacheTest, StoredTokenAndHubWinOnSave) {
  write_settings("group_token = \"stored-token\"\nhub_url = \"wss://stored.example.com\"\n");
  Settings s = Settings::defaults();
  s.group_token = "[redacted:0123abcd]";
  s.hub_url = "https://caller.example.com";
  s.max_peers = 42;
  ASSERT_TRUE(settings::save_app_settings(s));
  Settings on_disk = stored();
  EXPECT_EQ(on_disk.group_token, "stored-token");
  EXPECT_EQ(on_disk.hub_url, "https://stored.example.com");  // saved in its https form
  EXPECT_EQ(on_disk.max_peers, 42u);
  auto cached = settings::get_cached_settings();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->group_token, "stored-token");
  EXPECT_EQ(cached->hub_url, "https://stored.example.com");
}

// With no file, the stored side is the defaults: the caller's token is written, but the hub URL
// becomes the default hub instead of the caller's.
TEST_F(SettingsCacheTest, MissingFileMeansDefaultsOnTheStoredSide) {
  Settings s = Settings::defaults();
  s.group_token = "caller-token";
  s.hub_url = "https://caller.example.com";
  ASSERT_TRUE(settings::save_app_settings(s));
  Settings on_disk = stored();
  EXPECT_EQ(on_disk.group_token, "caller-token");
  EXPECT_EQ(on_disk.hub_url, settings::default_hub_url());
}

// Each case first writes a stored relay. With take_from_caller false, a stored relay beats the
// caller's. With true, the caller's value wins even when it is none. With no stored relay, the
// caller's relay is used.
TEST_F(SettingsCacheTest, RelayPolicy) {
  struct Case {
    bool take_from_caller;
    std::optional<std::string> stored, caller, expected;
  };
  const Case cases[] = {
      {false, "https://stored.relay", "https://caller.relay", "https://stored.relay"},
      {true, "https://stored.relay", "https://caller.relay", "https://caller.relay"},
      {true, "https://stored.relay", std::nullopt, std::nullopt},
      {false, std::nullopt, "https://caller.relay", "https://caller.relay"},
  };
  for (const auto& c : cases) {
    Settings base = Settings::defaults();
    base.relay_url = c.stored;
    write_settings(settings::to_toml(base));
    Settings s = Settings::defaults();
    s.relay_url = c.caller;
    ASSERT_TRUE(settings::save_app_settings_with_relay_policy(s, c.take_from_caller));
    EXPECT_EQ(stored().relay_url, c.expected) << c.take_from_caller;
  }
}

// A stored hub URL without a scheme is kept, only trimmed, while the caller's other fields such as
// theme are saved, and a warning explains how to correct it.
TEST_F(SettingsCacheTest, InvalidStoredHubUrlIsPreservedWithAWarning) {
  write_settings("hub_url = \"  bare-host.example  \"\n");
  logging::Capture cap;
  Settings s = Settings::defaults();
  s.theme = "dark";
  ASSERT_TRUE(settings::save_app_settings(s));
  EXPECT_EQ(stored().hub_url, "bare-host.example");
  EXPECT_EQ(stored().theme, "dark");
  EXPECT_TRUE(cap.contains(logging::Level::Warn,
                           "Preserving invalid hub_url from disk unchanged while saving unrelated settings; "
                           "edit hub_url to include http:// or https://"));
}

TEST_F(SettingsCacheTest, UnreadableStoredFileSkipsTheMergeAndChecksTheCallersHub) {
  write_settings("group_token = \"stored\"\ntheme = \"\xff\"\n");  // not UTF-8
  const auto before = file_text();
  Settings s = Settings::defaults();
  s.group_token = "caller";
  s.hub_url = "ftp://nope";
  auto r = settings::save_app_settings(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "hub_url must start with http:// or https://");
  EXPECT_EQ(file_text(), before);

  s.hub_url = "wss://caller.example.com";
  ASSERT_TRUE(settings::save_app_settings(s));
  EXPECT_EQ(stored().group_token, "caller");
  EXPECT_EQ(stored().hub_url, "https://caller.example.com");
}

// An empty stored hub_url counts as a stored choice of no hub and beats the caller's URL in the
// cache.
TEST_F(SettingsCacheTest, EmptyStoredHubUrlWinsAsNoHub) {
  write_settings("hub_url = \"\"\n");
  Settings s = Settings::defaults();
  s.hub_url = "https://caller.example.com";
  ASSERT_TRUE(settings::save_app_settings(s));
  EXPECT_EQ(settings::get_cached_settings()->hub_url, std::nullopt);
  // Left out of the file, so the next load reads the vendor's hub again.
  EXPECT_EQ(stored().hub_url, settings::default_hub_url());
}

// Every rejected save logs the reason at warn level, returns the same text, and leaves both the
// file bytes and the cached max_peers of 3 untouched.
TEST_F(SettingsCacheTest, RejectedSaveWritesNothingAndKeepsTheCache) {
  write_settings("max_peers = 3\n");
  ASSERT_TRUE(settings::load_app_settings());
  const auto before = file_text();
  logging::Capture cap;
  struct Case {
    void (*change)(Settings&);
    const char* message;
  };
  // Valid ranges are max_peers 1-1000, listen_port 1024-65535 and broadcast_queue_size 1-10; each
  // case moves one field just outside its range.
  const Case cases[] = {
      {[](Settings& s) { s.max_peers = 0; }, "max_peers must be 1-1000 (got 0)"},
      {[](Settings& s) { s.listen_port = 80; }, "listen_port must be 1024-65535 (got 80)"},
      {[](Settings& s) { s.broadcast_queue_size = 0; }, "broadcast_queue_size must be 1-10 (got 0)"},
  };
  for (const auto& c : cases) {
    Settings s = Settings::defaults();
    c.change(s);
    auto r = settings::save_app_settings(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_TRUE(cap.contains(logging::Level::Warn, std::string("Rejecting invalid settings: ") + c.message));
    EXPECT_EQ(file_text(), before);
    EXPECT_EQ(settings::get_cached_settings()->max_peers, 3u);
  }
}

// The second save finds the record already on disk and skips the write, logging that instead of a
// second save.
TEST_F(SettingsCacheTest, SavingTheSameRecordTwiceWritesOnce) {
  logging::Capture cap;
  Settings s = Settings::defaults();
  s.theme = "dark";
  ASSERT_TRUE(settings::save_app_settings(s));
  ASSERT_TRUE(settings::save_app_settings(s));
  EXPECT_EQ(cap.count("Saved settings to"), 1u);
  EXPECT_EQ(cap.count("Settings unchanged, skipping write to"), 1u);
}

// listen_port 70000 is above 65535, so the load run inside the save treats the file as corrupt and
// backs it up to settings.toml.bak. The stored token "old" then no longer wins, and the caller's
// token is written.
TEST_F(SettingsCacheTest, CorruptFileIsBackedUpByTheLoadInsideASave) {
  write_settings("listen_port = 70000\ngroup_token = \"old\"\n");
  Settings s = Settings::defaults();
  s.group_token = "caller";
  ASSERT_TRUE(settings::save_app_settings(s));
  EXPECT_TRUE(std::filesystem::exists(dir / "settings.toml.bak"));
  EXPECT_EQ(stored().group_token, "caller");
}

// The API view swaps only group_token for a 19-character redacted form derived from the trimmed
// token. node_password comes back as is, and the cache keeps the untrimmed real token.
TEST_F(SettingsCacheTest, ApiViewRedactsTheTokenOnly) {
  write_settings("group_token = \"  abc  \"\nnode_password = \"pw\"\n");
  auto api = settings::load_effective_settings_for_api();
  ASSERT_TRUE(api);
  EXPECT_EQ(api->group_token, "[redacted:ba7816bf]");  // SHA-256 of the trimmed "abc"
  EXPECT_EQ(api->group_token->size(), 19u);
  EXPECT_EQ(api->node_password, "pw");
  // The cache and the file keep the real token.
  EXPECT_EQ(settings::load_app_settings()->group_token, "  abc  ");

  // Reset so the next call reads the rewritten file instead of the cached token.
  settings::reset_cache_for_test();
  write_settings("theme = \"dark\"\n");
  api = settings::load_effective_settings_for_api();
  ASSERT_TRUE(api);
  EXPECT_EQ(api->group_token, std::nullopt);
  EXPECT_TRUE(settings::to_json(*api).at("group_token").is_null());
}

// A successful result passes through with no warning; an error yields defaults plus a warning that
// quotes the error text.
TEST_F(SettingsCacheTest, StartUpDefaultsWithWarning) {
  Settings s = Settings::defaults();
  s.theme = "dark";
  auto [ok, none] = settings::settings_or_default_with_warning(s);
  EXPECT_EQ(ok, s);
  EXPECT_EQ(none, std::nullopt);
  auto [d, warning] =
      settings::settings_or_default_with_warning(std::unexpected(std::string("Failed to load settings: x")));
  EXPECT_EQ(d, Settings::defaults());
  EXPECT_EQ(warning, "Warning: failed to load settings (Failed to load settings: x); using defaults — "
                     "hub/group configuration not loaded");
}

// Runs a load, a rejected save, an accepted save and a corrupt-file backup, then checks that no
// captured log line contains either secret value.
TEST_F(SettingsCacheTest, SecretsAreNeverLogged) {
  logging::Capture cap;
  write_settings("group_token = \"tok-SECRET\"\nnode_password = \"pw-SECRET\"\nmax_peers = 0\n");
  ASSERT_TRUE(settings::load_app_settings());
  Settings s = *settings::load_app_settings();
  ASSERT_FALSE(settings::save_app_settings(s));  // rejected: max_peers 0
  s.max_peers = 4;
  ASSERT_TRUE(settings::save_app_settings(s));
  // A numeric node_password makes the file corrupt, which forces the backup path on the next load.
  write_settings("group_token = \"tok-SECRET\"\nnode_password = 5\n");
  // Without clearing, the load would be answered from the cache and never see the corrupt file.
  settings::reset_cache_for_test();
  ASSERT_TRUE(settings::load_app_settings());  // corrupt: backed up
  for (const auto& line : cap.lines()) EXPECT_EQ(line.message.find("SECRET"), std::string::npos) << line.message;
}

}  // namespace
}  // namespace quillmet::p2p::control
