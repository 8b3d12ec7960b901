// The settings record itself: defaults, the settings.toml and JSON forms, normalisation,
// range validation, the command line's key lookup and the effective relay URL.
#include <gtest/gtest.h>

#include "gui/paste_shortcut.hpp"
#include "p2p/control/settings.hpp"

namespace quillmet::p2p::control {
namespace {

using settings::normalize_optional_hub_url;
using settings::parse_toml;
using settings::to_toml;

// Settings::defaults() is the built-in record. It must also pass range validation with hub
// checking on.
TEST(SettingsRecord, BuiltInAndWhenMissingDefaults) {
  const Settings d = Settings::defaults();
  EXPECT_EQ(d.listen_port, 19231);
  EXPECT_TRUE(d.auto_discover);
  EXPECT_EQ(d.max_peers, 10u);
  EXPECT_TRUE(d.auto_sync);
  EXPECT_EQ(d.poll_interval_ms, 500u);
  EXPECT_EQ(d.broadcast_queue_size, 1u);
  EXPECT_EQ(d.theme, "system");
  EXPECT_EQ(d.node_password, std::nullopt);
  EXPECT_TRUE(d.auto_start);
  EXPECT_TRUE(d.notifications);
  EXPECT_EQ(d.max_file_size_mb, 10u);
  EXPECT_TRUE(d.enable_iroh);
  EXPECT_FALSE(d.use_browser_ui);
  EXPECT_EQ(d.hotkey, "ctrl+shift+s");
  EXPECT_EQ(d.paste_path_hotkey, "ctrl+b");
  EXPECT_EQ(d.paste_shortcut, gui::paste_shortcut::default_paste_shortcut());
  EXPECT_EQ(d.direct_send_threshold_mb, 1u);
  EXPECT_EQ(d.hub_url, settings::default_hub_url());
  EXPECT_EQ(d.group_token, std::nullopt);
  EXPECT_EQ(d.relay_url, std::nullopt);
  EXPECT_EQ(d.cors_origins, std::nullopt);
  EXPECT_TRUE(d.peer_relay_enabled);
  EXPECT_TRUE(d.n0_relay_enabled);
  EXPECT_TRUE(d.external_dns_fallback);
  EXPECT_FALSE(d.allow_self_relay);
  EXPECT_TRUE(d.peer_removal_enforce);
  EXPECT_FALSE(d.diagnostic_telemetry);
  EXPECT_TRUE(d.auto_accept_files);
  EXPECT_EQ(d.paste_path_mode, "type");
  EXPECT_EQ(d.received_files_dir, "~/.quillmet/received");
  EXPECT_EQ(d.sync_max_files, 100u);
  EXPECT_EQ(d.sync_max_age_days, 30u);
  EXPECT_EQ(d.sync_max_size_mb, 200u);
  EXPECT_EQ(d.validate_ranges_inner(true), std::nullopt);

  // Only auto_discover and auto_start differ when keys are missing from a document.
  for (const char* doc : {"", "unknown_key = 1\nLISTEN_PORT = \"x\"\n"}) {
    // Unknown keys and wrongly cased keys such as "LISTEN_PORT" are ignored, even with an
    // ill-typed value, so both documents read like an empty one.
    auto read = parse_toml(doc);
    ASSERT_TRUE(read) << read.error();
    Settings expected = d;
    expected.auto_discover = false;
    expected.auto_start = false;
    EXPECT_EQ(*read, expected) << doc;
    // Settings::when_missing() is exactly this parse result: the defaults with auto_discover and
    // auto_start false.
    EXPECT_EQ(*read, Settings::when_missing());
  }
}

TEST(SettingsRecord, TomlWritesKeysInRecordOrderAndLeavesAbsentOptionalsOut) {
  Settings s = Settings::defaults();
  // Fixing paste_shortcut keeps the expected text independent of whatever default_paste_shortcut()
  // returns.
  s.paste_shortcut = "ctrl_v";
  std::string text = to_toml(s);
  // node_password, group_token, relay_url and cors_origins are absent in the defaults, so their
  // keys are left out of the text entirely.
  EXPECT_EQ(text,
            "listen_port = 19231\n"
            "auto_discover = true\n"
            "max_peers = 10\n"
            "auto_sync = true\n"
            "poll_interval_ms = 500\n"
            "broadcast_queue_size = 1\n"
            "theme = \"system\"\n"
            "auto_start = true\n"
            "notifications = true\n"
            "max_file_size_mb = 10\n"
            "enable_iroh = true\n"
            "use_browser_ui = false\n"
            "hotkey = \"ctrl+shift+s\"\n"
            "paste_path_hotkey = \"ctrl+b\"\n"
            "paste_shortcut = \"ctrl_v\"\n"
            "direct_send_threshold_mb = 1\n"
            "hub_url = \"" + settings::default_hub_url() + "\"\n"
            "peer_relay_enabled = true\n"
            "n0_relay_enabled = true\n"
            "external_dns_fallback = true\n"
            "allow_self_relay = false\n"
            "peer_removal_enforce = true\n"
            "diagnostic_telemetry = false\n"
            "auto_accept_files = true\n"
            "paste_path_mode = \"type\"\n"
            "received_files_dir = \"~/.quillmet/received\"\n"
            "sync_max_files = 100\n"
            "sync_max_age_days = 30\n"
            "sync_max_size_mb = 200\n");
}

TEST(SettingsRecord, TomlRoundTripKeepsEveryValueIncludingAwkwardTexts) {
  Settings s = Settings::defaults();
  s.listen_port = 65535;
  s.max_peers = 1000;
  // Quote, backslash, newline, tab and a control byte must all be escaped on write and restored on
  // read.
  s.node_password = "pa\"ss\\word\n\t\x01";
  s.group_token = "  token with blanks  ";
  // Empty strings are written as present keys, so they read back as empty values rather than
  // absent ones.
  s.relay_url = "";
  s.hub_url = "";
  s.paste_path_hotkey = "";
  s.cors_origins = std::vector<std::string>{"http://localhost:3000", "héllo"};
  s.theme = "dark ☾";
  // Half the largest 64-bit unsigned value is the largest value a TOML integer, which is signed
  // 64-bit, can hold.
  s.sync_max_size_mb = 18'446'744'073'709'551'615ull >> 1;
  auto back = parse_toml(to_toml(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);

  // An empty array is still written, so it reads back as an empty list, which is distinct from an
  // absent one.
  s.cors_origins = std::vector<std::string>{};
  back = parse_toml(to_toml(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->cors_origins, std::vector<std::string>{});
}

TEST(SettingsRecord, TomlReaderRules) {
  // Values are taken as written: no range check, no normalisation while reading.
  auto read = parse_toml("hub_url = \"  wss://x  \"\nlisten_port = 80\nmax_peers = 0\ngroup_token = \"\"\n");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->hub_url, "  wss://x  ");
  EXPECT_EQ(read->listen_port, 80);
  EXPECT_EQ(read->max_peers, 0u);
  EXPECT_EQ(read->group_token, "");

  // Each document must fail: a port outside 16 bits, negative or overflowing counts, a float,
  // wrong types, a bare string or a mixed array for the origins, a duplicate key, and broken
  // syntax.
  const char* unreadable[] = {
      "listen_port = 70000\n",
      "listen_port = -1\n",
      "max_peers = -5\n",
      "max_peers = 99999999999999999999\n",
      "max_peers = 1.5\n",
      "auto_sync = \"yes\"\n",
      "theme = 3\n",
      "group_token = true\n",
      "cors_origins = \"http://a\"\n",
      "cors_origins = [\"a\", 1]\n",
      "max_peers = 1\nmax_peers = 2\n",
      "theme = \"unterminated\n",
      "= 1\n",
  };
  for (const char* doc : unreadable) {
    auto r = parse_toml(doc);
    EXPECT_FALSE(r) << doc;
    // error() is read only on failure, because an unexpected success has no error to inspect.
    if (!r) EXPECT_FALSE(r.error().empty());
  }
}

TEST(SettingsRecord, ReaderErrorsNameTheKeyButNeverTheValue) {
  // The value is the wrong type. The message must name the key group_token but must not echo any
  // part of the value.
  auto r = parse_toml("group_token = [\"s3cret-token\"]\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("group_token"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("s3cret"), std::string::npos) << r.error();
}

TEST(SettingsRecord, RangeValidationMessagesInCheckOrder) {
  struct Case {
    void (*change)(Settings&);
    const char* expected;
  };
  // Checks run in a fixed order: poll interval, file size, port, max_peers, send threshold, the
  // three sync retention limits, broadcast queue size, and then hub_url. Each message reports the
  // offending value.
  const Case cases[] = {
      {[](Settings& s) { s.poll_interval_ms = 99; }, "sync_interval_ms/poll_interval_ms must be 100-3600000 (got 99)"},
      {[](Settings& s) { s.poll_interval_ms = 3'600'001; },
       "sync_interval_ms/poll_interval_ms must be 100-3600000 (got 3600001)"},
      {[](Settings& s) { s.max_file_size_mb = 0; }, "max_file_size_mb must be 1-10240 (got 0)"},
      {[](Settings& s) { s.max_file_size_mb = 10'241; }, "max_file_size_mb must be 1-10240 (got 10241)"},
      {[](Settings& s) { s.listen_port = 80; }, "listen_port must be 1024-65535 (got 80)"},
      {[](Settings& s) { s.listen_port = 1023; }, "listen_port must be 1024-65535 (got 1023)"},
      {[](Settings& s) { s.max_peers = 0; }, "max_peers must be 1-1000 (got 0)"},
      {[](Settings& s) { s.max_peers = 1001; }, "max_peers must be 1-1000 (got 1001)"},
      {[](Settings& s) { s.direct_send_threshold_mb = 0; }, "direct_send_threshold_mb must be 1-100 (got 0)"},
      {[](Settings& s) { s.direct_send_threshold_mb = 101; }, "direct_send_threshold_mb must be 1-100 (got 101)"},
      {[](Settings& s) { s.sync_max_files = 10'001; }, "sync_max_files must be 0-10000 (got 10001)"},
      {[](Settings& s) { s.sync_max_age_days = 3651; }, "sync_max_age_days must be 0-3650 (got 3651)"},
      {[](Settings& s) { s.sync_max_size_mb = 100'001; }, "sync_max_size_mb must be 0-100000 (got 100001)"},
      {[](Settings& s) { s.broadcast_queue_size = 0; }, "broadcast_queue_size must be 1-10 (got 0)"},
      {[](Settings& s) { s.broadcast_queue_size = 11; }, "broadcast_queue_size must be 1-10 (got 11)"},
      // The first failing check wins.
      {[](Settings& s) { s.max_peers = 0; s.poll_interval_ms = 1; },
       "sync_interval_ms/poll_interval_ms must be 100-3600000 (got 1)"},
      {[](Settings& s) { s.broadcast_queue_size = 0; s.hub_url = "ftp://x"; },
       "broadcast_queue_size must be 1-10 (got 0)"},
      {[](Settings& s) { s.hub_url = "ftp://x"; }, "hub_url must start with http:// or https://"},
      {[](Settings& s) { s.hub_url = "https://"; }, "hub_url must include a host"},
  };
  for (const auto& c : cases) {
    Settings s = Settings::defaults();
    c.change(s);
    // The argument true turns the hub_url checks on. The last two cases fail only through those
    // checks.
    EXPECT_EQ(s.validate_ranges_inner(true), std::optional<std::string>(c.expected));
  }

  // Bounds are inclusive, and 0 means "no limit" for the retention keys.
  Settings edge = Settings::defaults();
  edge.poll_interval_ms = 100;
  edge.max_file_size_mb = 10'240;
  edge.listen_port = 1024;
  edge.max_peers = 1000;
  edge.direct_send_threshold_mb = 100;
  edge.sync_max_files = 0;
  edge.sync_max_age_days = 0;
  edge.sync_max_size_mb = 0;
  edge.broadcast_queue_size = 10;
  // A blank hub URL passes validation even with hub checking on.
  edge.hub_url = "   ";
  EXPECT_EQ(edge.validate_ranges_inner(true), std::nullopt);
  edge.hub_url = "not a url";
  // With hub checking off, any hub_url text passes.
  EXPECT_EQ(edge.validate_ranges_inner(false), std::nullopt);
}

TEST(SettingsRecord, HubUrlNormalisation) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;  // when ok
    const char* error;               // nullptr: ok
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
      {"  \t ", std::nullopt, nullptr},
      {"  wss://hub.example.com/path  ", "https://hub.example.com/path", nullptr},
      {"ws://hub.example.com", "http://hub.example.com", nullptr},
      {"https://hub.example.com/", "https://hub.example.com/", nullptr},
      {"http://HUB.Example.com:8080", "http://HUB.Example.com:8080", nullptr},
      {"https://user:pw@host:99?x#y", "https://user:pw@host:99?x#y", nullptr},
      {"https://a@b@host", "https://a@b@host", nullptr},
      {"ftp://hub.example.com", std::nullopt, "hub_url must start with http:// or https://"},
      {"hub.example.com", std::nullopt, "hub_url must start with http:// or https://"},
      {"HTTPS://hub.example.com", std::nullopt, "hub_url must start with http:// or https://"},
      {"WSS://hub.example.com", std::nullopt, "hub_url must start with http:// or https://"},
      {"https://", std::nullopt, "hub_url must include a host"},
      {"wss://", std::nullopt, "hub_url must include a host"},
      {"https://:8080", std::nullopt, "hub_url must include a host"},
      {"https://user@", std::nullopt, "hub_url must include a host"},
      {"https://user@/path", std::nullopt, "hub_url must include a host"},
      {"http://?q", std::nullopt, "hub_url must include a host"},
      {"https://user@:1", std::nullopt, "hub_url must include a host"},
  };
  for (const auto& c : cases) {
    auto r = normalize_optional_hub_url(c.in);
    const std::string label = c.in.value_or("<absent>");
    if (c.error) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error(), c.error) << label;
      // validate_optional_hub_url must give exactly the same verdict and message as normalisation
      // for every input.
      EXPECT_EQ(settings::validate_optional_hub_url(c.in), std::optional<std::string>(c.error)) << label;
    } else {
      ASSERT_TRUE(r) << label << ": " << r.error();
      EXPECT_EQ(*r, c.out) << label;
      EXPECT_EQ(settings::validate_optional_hub_url(c.in), std::nullopt) << label;
    }
  }
}

TEST(SettingsRecord, NormalizeTouchesOnlyTokenHubAndRelay) {
  struct Case {
    std::optional<std::string> token, hub, relay;
    std::optional<std::string> want_token, want_hub, want_relay;
  };
  // normalize() turns an exactly empty group_token or relay_url into absent but leaves blank ones
  // as they are. hub_url is trimmed and scheme-mapped, and becomes absent when blank. A bare host
  // is kept, because normalize() does not validate.
  const Case cases[] = {
      {"", "  wss://h.example  ", "", std::nullopt, "https://h.example", std::nullopt},
      {"   ", "   ", " ", "   ", std::nullopt, " "},
      {"tok", "  bare-host.example  ", "https://relay", "tok", "bare-host.example", "https://relay"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"t", "", std::nullopt, "t", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Settings s = Settings::defaults();
    s.group_token = c.token;
    s.hub_url = c.hub;
    s.relay_url = c.relay;
    s.node_password = "";
    s.theme = "  dark  ";
    s.normalize();
    EXPECT_EQ(s.group_token, c.want_token);
    EXPECT_EQ(s.hub_url, c.want_hub);
    EXPECT_EQ(s.relay_url, c.want_relay);
    // node_password and theme must pass through untouched, whatever their blanks.
    EXPECT_EQ(s.node_password, "");
    EXPECT_EQ(s.theme, "  dark  ");
  }
}

// Normalising drops the empty hub_url and to_toml omits the absent key. Reading the file back then
// yields default_hub_url() again, so an empty hub URL does not survive a save.
TEST(SettingsRecord, EmptyHubUrlDisappearsAfterSaveAndReadsAsVendorAgain) {
  auto read = parse_toml("hub_url = \"\"\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->hub_url, "");
  read->normalize();
  EXPECT_EQ(read->hub_url, std::nullopt);
  auto again = parse_toml(to_toml(*read));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hub_url, settings::default_hub_url());
}

TEST(SettingsRecord, GetFieldKnowsOnlyTheCommandLineKeys) {
  Settings s = Settings::defaults();
  s.group_token = "the-token";
  s.theme = "dark";
  struct Case {
    const char* key;
    std::optional<std::string> expected;
  };
  // get_field knows only this fixed set of keys and returns each value as text. An absent optional
  // gives nullopt, just as an unknown key does, and lookup is case-sensitive.
  const Case cases[] = {
      {"listen_port", "19231"},
      {"auto_discover", "true"},
      {"max_peers", "10"},
      {"auto_sync", "true"},
      {"poll_interval_ms", "500"},
      {"theme", "dark"},
      {"node_password", std::nullopt},
      {"auto_start", "true"},
      {"notifications", "true"},
      {"max_file_size_mb", "10"},
      {"enable_iroh", "true"},
      {"direct_send_threshold_mb", "1"},
      {"hotkey", "ctrl+shift+s"},
      {"hub_url", settings::default_hub_url()},
      {"group_token", "the-token"},
      {"relay_url", std::nullopt},
      {"auto_accept_files", "true"},
      {"received_files_dir", "~/.quillmet/received"},
      // Real keys outside the list, and unknown keys.
      {"use_browser_ui", std::nullopt},
      {"sync_max_files", std::nullopt},
      {"paste_path_hotkey", std::nullopt},
      {"LISTEN_PORT", std::nullopt},
      {"nonsense", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(s.get_field(c.key), c.expected) << c.key;
  s.node_password = "pw";
  EXPECT_EQ(s.get_field("node_password"), "pw");
}

TEST(SettingsRecord, EffectiveRelayUrl) {
  struct Case {
    std::optional<std::string> relay, hub, expected;
  };
  const std::string vendor_relay = settings::vendor_relay_url();
  // A non-empty relay_url wins. An empty or absent one falls back to the vendor relay only when
  // the hub is the default hub or, as in the third case, another hub under the vendor's domain.
  // Any other hub, or no hub, yields no relay.
  const Case cases[] = {
      {"https://my.relay", settings::default_hub_url(), "https://my.relay"},
      {"", settings::default_hub_url(), vendor_relay},
      {std::nullopt, "https://eu.quillmet.app/x", vendor_relay},
      {std::nullopt, "https://hub.example.com", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Settings s = Settings::defaults();
    s.relay_url = c.relay;
    s.hub_url = c.hub;
    EXPECT_EQ(s.effective_relay_url(), c.expected) << c.relay.value_or("-") << " " << c.hub.value_or("-");
  }
}

TEST(SettingsRecord, JsonForm) {
  Settings s = Settings::defaults();
  s.hub_url.reset();
  // hub_url is cleared to show that absent optionals appear in JSON as null rather than being
  // dropped.
  auto j = settings::to_json(s);
  // Order follows the record; hub_url, group_token and relay_url always present.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys.front(), "listen_port");
  EXPECT_EQ(keys.back(), "sync_max_size_mb");
  EXPECT_TRUE(j.at("hub_url").is_null());
  EXPECT_TRUE(j.at("group_token").is_null());
  EXPECT_TRUE(j.at("relay_url").is_null());
  EXPECT_FALSE(j.contains("node_password"));
  EXPECT_FALSE(j.contains("cors_origins"));
  EXPECT_EQ(j.at("paste_path_hotkey"), "ctrl+b");
  // The form has 31 keys: node_password and cors_origins are never written.
  EXPECT_EQ(keys.size(), 31u);  // 33 keys less node_password and cors_origins

  // Passing the JSON through text and back must reproduce the record, with the null hub_url
  // restored as absent.
  auto back = settings::from_json(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);

  // An empty object behaves like an empty TOML document: when_missing() values with the default
  // hub.
  auto empty = settings::from_json(nlohmann::json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Settings::when_missing());
  EXPECT_EQ(empty->hub_url, settings::default_hub_url());

  // An explicit null hub_url stays absent instead of taking the default. cors_origins is read from
  // JSON even though it is never written, and unknown keys are ignored.
  auto null_hub = settings::from_json(nlohmann::json{{"hub_url", nullptr}, {"cors_origins", {"a"}}, {"x", 1}});
  ASSERT_TRUE(null_hub);
  EXPECT_EQ(null_hub->hub_url, std::nullopt);
  EXPECT_EQ(null_hub->cors_origins, std::vector<std::string>{"a"});

  // Each input must be refused: a value out of range, a negative or fractional count, null for a
  // boolean, a number for text, or a top level that is not an object.
  for (const char* bad : {R"({"listen_port": 70000})", R"({"max_peers": -1})", R"({"max_peers": 1.5})",
                          R"({"auto_sync": null})", R"({"theme": 1})", R"([])"}) {
    EXPECT_FALSE(settings::from_json(nlohmann::json::parse(bad))) << bad;
  }
}

TEST(SettingsRecord, RedactedTokenForm) {
  // SHA-256("") = e3b0c442..., SHA-256("abc") = ba7816bf...
  EXPECT_EQ(settings::redact_group_token("  abc \n"), "[redacted:ba7816bf]");
  EXPECT_EQ(settings::redact_group_token("abc"), "[redacted:ba7816bf]");
  EXPECT_EQ(settings::redact_group_token("   "), "[redacted:e3b0c442]");
  struct Case {
    std::string_view text;
    bool placeholder;
  };
  // A placeholder must be the lowercase bracketed form, bare or with a colon and any text, after
  // trimming. Upper case or a missing bracket makes it an ordinary token.
  const Case cases[] = {
      {"[redacted:ba7816bf]", true}, {"  [redacted]  ", true}, {"[redacted:anything]", true},
      {"[REDACTED:BA7816BF]", false}, {"redacted:ba7816bf]", false}, {"[redacted:ba7816bf", false},
      {"token", false},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::is_redacted_group_token(c.text), c.placeholder) << c.text;
}

}  // namespace
}  // namespace quillmet::p2p::control
