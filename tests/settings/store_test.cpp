/*
 * Tests SettingsStore and the config-path helpers. It covers how the config directory is chosen
 * from QUILLMET_CONFIG_DIR, XDG_CONFIG_HOME and HOME, and the one-time migration of gui.toml. It
 * checks how a missing file differs from an empty one, that a corrupt file is moved to
 * settings.toml.bak, and that read and stat failures are reported. Saves must be owner-only and
 * skipped when the text is unchanged, and a final test covers the reader that takes a node id as
 * an integer or hex text. The fixture's cfg folder does not exist until open creates it.
 */
#include "settings/store.hpp"

#include <fstream>
#include <optional>
#include <string>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "logging/log.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::settings {
namespace {

using p2p::control::Settings;

// Sets (or unsets) an environment variable for the length of one test.
class ScopedEnv {
 public:
  // Saves any previous value before changing it so the destructor can restore it; a null value
  // unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const std::filesystem::path& p) { return fs::read_text(p).value(); }

class SettingsStoreTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  std::filesystem::path dir = tmp / "cfg";
  ScopedEnv env{"QUILLMET_CONFIG_DIR", dir.c_str()};

  SettingsStore open() {
    auto store = SettingsStore::open();
    EXPECT_TRUE(store) << (store ? "" : store.error().chain());
    return *store;
  }
};

TEST(ConfigDir, Resolution) {
  test::TempDir home;
  struct Case {
    const char* config_env;  // nullptr: unset
    const char* xdg;
    std::string expected;
  };
  // QUILLMET_CONFIG_DIR wins whenever it is set, even when relative or empty. Otherwise an
  // absolute XDG_CONFIG_HOME gives <xdg>/quillmet, and a relative or unset one falls back to
  // HOME/.config/quillmet.
  const Case cases[] = {
      {"/some/where", "/xdg", "/some/where"},
      {"relative/dir", nullptr, "relative/dir"},
      {"", nullptr, ""},
      {nullptr, "/xdg", "/xdg/quillmet"},
      {nullptr, "not-absolute", (home.path() / ".config/quillmet").string()},
      {nullptr, nullptr, (home.path() / ".config/quillmet").string()},
  };
  for (const auto& c : cases) {
    ScopedEnv a("QUILLMET_CONFIG_DIR", c.config_env);
    ScopedEnv b("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv h("HOME", home.path().c_str());
    auto dir = defaults::config_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->string(), c.expected);
    EXPECT_EQ(defaults::peers_file_path()->string(), (std::filesystem::path(c.expected) / "peers.toml").string());
  }
  // Resolving a path must not create it.
  EXPECT_FALSE(std::filesystem::exists("/some/where"));
}

TEST_F(SettingsStoreTest, OpenCreatesTheDirectoryAndLoadOfMissingFileGivesBuiltInDefaults) {
  logging::Capture cap;
  auto store = open();
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(store.file_path(), dir / "settings.toml");
  auto s = store.load();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, Settings::defaults());
  EXPECT_TRUE(s->auto_discover);
  EXPECT_TRUE(s->auto_start);
  // A missing file gives Settings::defaults(), with auto_discover and auto_start on, and writes
  // nothing.
  EXPECT_TRUE(cap.contains(logging::Level::Debug, "Config file not found, using defaults"));
  EXPECT_FALSE(std::filesystem::exists(store.file_path()));
}

TEST_F(SettingsStoreTest, EmptyFileLoadsWhenMissingDefaults) {
  auto store = open();
  // An empty file is not a missing one: its absent keys take the when_missing() values, which
  // leave both flags off.
  write_file(store.file_path(), "");
  auto s = store.load();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, Settings::when_missing());
  EXPECT_FALSE(s->auto_discover);
  EXPECT_FALSE(s->auto_start);
}

TEST_F(SettingsStoreTest, GuiTomlMigration) {
  std::filesystem::create_directories(dir);
  // With only gui.toml present, open renames it to settings.toml once with its content unchanged.
  // A second open finds settings.toml and does nothing.
  write_file(dir / "gui.toml", "max_peers = 7\n");
  {
    logging::Capture cap;
    auto store = open();
    EXPECT_TRUE(cap.contains(logging::Level::Info, "Migrated gui.toml → settings.toml"));
    EXPECT_FALSE(std::filesystem::exists(dir / "gui.toml"));
    EXPECT_EQ(read_file(dir / "settings.toml"), "max_peers = 7\n");
    EXPECT_EQ(store.load()->max_peers, 7u);
  }
  {
    logging::Capture cap;
    open();
    EXPECT_FALSE(cap.contains("Migrated"));
    EXPECT_EQ(read_file(dir / "settings.toml"), "max_peers = 7\n");
  }
  // With both present, gui.toml is left alone and never read.
  write_file(dir / "gui.toml", "max_peers = 9\n");
  auto store = open();
  EXPECT_EQ(read_file(dir / "gui.toml"), "max_peers = 9\n");
  EXPECT_EQ(store.load()->max_peers, 7u);
}

TEST_F(SettingsStoreTest, CorruptFileIsMovedToBakAndDefaultsAreNotWritten) {
  // An out-of-range port, a wrong value type, non-TOML text and a repeated key all count as
  // corruption. Load still succeeds with defaults, overwrites any older .bak, and leaves no
  // settings file behind.
  const char* corrupt[] = {
      "listen_port = 70000\n",
      "max_peers = \"ten\"\n",
      "this is not toml\n",
      "max_peers = 1\nmax_peers = 2\n",
  };
  for (const char* text : corrupt) {
    auto store = open();
    auto bak = dir / "settings.toml.bak";
    write_file(bak, "older backup");
    write_file(store.file_path(), text);
    logging::Capture cap;
    auto s = store.load();
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(*s, Settings::defaults()) << text;
    EXPECT_TRUE(cap.contains(logging::Level::Warn, "Settings file corrupted: ")) << text;
    EXPECT_TRUE(cap.contains(logging::Level::Warn, ". Backing up and using defaults.")) << text;
    EXPECT_FALSE(std::filesystem::exists(store.file_path())) << text;
    EXPECT_EQ(read_file(bak), text);
    // The next load finds no file.
    cap.clear();
    EXPECT_EQ(*store.load(), Settings::defaults());
    EXPECT_TRUE(cap.contains("Config file not found, using defaults"));
  }
}

TEST_F(SettingsStoreTest, FailedBackupLeavesTheBadFileAndStillGivesDefaults) {
  auto store = open();
  // A non-empty folder named like the backup makes the rename fail.
  std::filesystem::create_directories(dir / "settings.toml.bak" / "x");
  write_file(store.file_path(), "listen_port = 70000\n");
  logging::Capture cap;
  auto s = store.load();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, Settings::defaults());
  // When the backup rename fails, the bad file stays and an error is logged, but load still
  // returns defaults.
  EXPECT_TRUE(cap.contains(logging::Level::Error, "Failed to backup corrupted settings: "));
  EXPECT_EQ(read_file(store.file_path()), "listen_port = 70000\n");
}

TEST_F(SettingsStoreTest, NonUtf8FileFailsToReadAndStaysInPlace) {
  auto store = open();
  // Invalid UTF-8 is a Read error, not corruption, so the file is neither backed up nor replaced
  // by defaults.
  write_file(store.file_path(), "theme = \"\xff\xfe\"\n");
  auto s = store.load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, StoreErrorKind::Read);
  EXPECT_EQ(s.error().text(), "Failed to read settings file");
  EXPECT_EQ(s.error().chain(), "Failed to read settings file: stream did not contain valid UTF-8");
  EXPECT_TRUE(std::filesystem::exists(store.file_path()));
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.toml.bak"));
}

TEST_F(SettingsStoreTest, StatFailureOtherThanMissingIsAnError) {
  std::filesystem::create_directories(dir);
  write_file(tmp / "plain-file", "");
  // Using a regular file as a directory makes stat fail with something other than not-found, which
  // load reports instead of treating the file as missing.
  auto store = SettingsStore::at(tmp / "plain-file" / "settings.toml");
  auto s = store.load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, StoreErrorKind::Stat);
  EXPECT_EQ(s.error().text(), "Failed to stat settings file \"" + (tmp / "plain-file/settings.toml").string() + "\"");
}

TEST_F(SettingsStoreTest, SaveWritesOwnerOnlyAndSkipsUnchangedText) {
  auto store = open();
  Settings s = Settings::defaults();
  s.group_token = "secret-token-value";
  s.node_password = "secret-password";
  logging::Capture cap;
  ASSERT_TRUE(store.save(s));
  struct stat st{};
  ASSERT_EQ(::stat(store.file_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(cap.count("Saved settings to"), 1u);
  EXPECT_EQ(*store.load(), s);

  // The same inode after the second save shows that unchanged text was not rewritten. The later
  // change is saved, and no log line may carry the secret values.
  auto ino = st.st_ino;
  ASSERT_TRUE(store.save(s));
  EXPECT_EQ(cap.count("Saved settings to"), 1u);
  EXPECT_TRUE(cap.contains(logging::Level::Debug, "Settings unchanged, skipping write to \"" +
                                                      store.file_path().string() + "\""));
  ASSERT_EQ(::stat(store.file_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, ino);  // not rewritten

  s.max_peers = 11;
  ASSERT_TRUE(store.save(s));
  EXPECT_EQ(cap.count("Saved settings to"), 2u);
  EXPECT_EQ(store.load()->max_peers, 11u);

  for (const auto& line : cap.lines()) {
    EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
  }
}

TEST_F(SettingsStoreTest, SaveOverAWiderModeFileTightensIt) {
  auto store = open();
  write_file(store.file_path(), "max_peers = 3\n");
  ::chmod(store.file_path().c_str(), 0644);
  ASSERT_TRUE(store.save(Settings::defaults()));
  struct stat st{};
  ASSERT_EQ(::stat(store.file_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsStoreTest, SaveIntoAMissingDirectoryFails) {
  // Neither at() nor save creates missing folders.
  auto store = SettingsStore::at(tmp / "gone" / "settings.toml");
  auto r = store.save(Settings::defaults());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to write settings file");
  EXPECT_FALSE(std::filesystem::exists(tmp / "gone"));
}

TEST_F(SettingsStoreTest, EmptyConfigDirMeansTheWorkingDirectory) {
  // An empty config dir yields the relative path settings.toml, so the file lands in the current
  // working directory; the test restores the old cwd at the end.
  ScopedEnv empty("QUILLMET_CONFIG_DIR", "");
  auto cwd = std::filesystem::current_path();
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  auto store = SettingsStore::open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->file_path(), std::filesystem::path("settings.toml"));
  ASSERT_TRUE(store->save(Settings::defaults()));
  EXPECT_TRUE(std::filesystem::exists(dir / "settings.toml"));
  std::filesystem::current_path(cwd);
}

TEST(HexOrInt, NodeIdReader) {
  struct Case {
    const char* doc;  // value of key v
    std::optional<std::uint64_t> value;
    const char* error;
  };
  // Text is trimmed and read as bare hex of up to 16 digits, and integers must be non-negative.
  // Other TOML types fail with the untagged-enum message, and an absent key gives nullopt rather
  // than an error.
  const Case cases[] = {
      {"v = \"00ff\"", 255, nullptr},
      {"v = \" FF \"", 255, nullptr},
      {"v = 255", 255, nullptr},
      {"v = 0", 0, nullptr},
      {"v = \"ffffffffffffffff\"", UINT64_MAX, nullptr},
      {"v = \"0xff\"", std::nullopt, "invalid hex u64 '0xff': invalid digit found in string"},
      {"v = \"  \"", std::nullopt, "invalid hex u64 '  ': cannot parse integer from empty string"},
      {"v = \"10000000000000000\"", std::nullopt,
       "invalid hex u64 '10000000000000000': number too large to fit in target type"},
      {"v = -1", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {"v = true", std::nullopt, "data did not match any variant of untagged enum HexOrInt"},
      {"v = 1.5", std::nullopt, "data did not match any variant of untagged enum HexOrInt"},
      {"v = [1]", std::nullopt, "data did not match any variant of untagged enum HexOrInt"},
  };
  for (const auto& c : cases) {
    auto table = toml::parse(c.doc);
    auto r = deserialize_opt_hex_u64(table.get("v"));
    if (c.error) {
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error(), c.error) << c.doc;
    } else {
      ASSERT_TRUE(r) << c.doc << ": " << r.error();
      EXPECT_EQ(*r, c.value) << c.doc;
    }
  }
  auto table = toml::parse("other = 1");
  EXPECT_EQ(deserialize_opt_hex_u64(table.get("v")).value(), std::nullopt);
}

}  // namespace
}  // namespace quillmet::settings
