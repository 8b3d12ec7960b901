/*
 * Tests the logging facade: which targets get a bracketed tag, the standard-error and file line
 * layouts, the level check with per-target caps, and Capture, which records lines while it is
 * alive.
 */
#include "logging/log.hpp"

#include <gtest/gtest.h>

namespace quillmet::logging {
namespace {

TEST(LogFacade, ForeignTargetTag) {
  struct Case {
    std::string_view target;
    std::string_view tag;
  };
  // Targets under "quillmet" are untagged. Other targets are tagged with their first "::" segment.
  // An empty first segment, as in "::odd" or "", gives no tag.
  const Case cases[] = {
      {"quillmet::p2p::v2::daemon::event_loop", ""},
      {"quillmet", ""},
      {"ngtcp2::conn", "[ngtcp2]"},
      {"hyper", "[hyper]"},
      {"::odd", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(foreign_target_tag(c.target), c.tag) << c.target;
}

TEST(LogFacade, LineLayouts) {
  Record own{Level::Warn, "quillmet::utils", "Reconnect: backing off", {}};
  EXPECT_EQ(stderr_line(own), "[WARN] Reconnect: backing off");
  Record foreign{Level::Info, "ngtcp2::conn", "hello", {}};
  EXPECT_EQ(stderr_line(foreign), "[INFO][ngtcp2] hello");
  auto line = file_line(own);
  // "[YYYY-MM-DD HH:MM:SS.mmm][WARN] ..."
  ASSERT_EQ(line.size(), std::string("[2026-01-01 00:00:00.000][WARN] Reconnect: backing off").size());
  EXPECT_EQ(line[0], '[');
  EXPECT_EQ(line[20], '.');
  EXPECT_EQ(line.substr(24), "][WARN] Reconnect: backing off");
}

TEST(LogFacade, LevelsAndCaps) {
  // A cap applies to its target and its "::" descendants, and the most specific matching prefix
  // wins. "iroh_relay" is not under "iroh". Level::Off never passes.
  Branch b{nullptr, Level::Info, {{"iroh", Level::Error}, {"iroh::net::magicsock", Level::Warn}}};
  struct Case {
    Level level;
    std::string_view target;
    bool passes;
  };
  const Case cases[] = {
      {Level::Info, "quillmet::x", true},
      {Level::Debug, "quillmet::x", false},
      {Level::Warn, "iroh", false},
      {Level::Error, "iroh::relay", true},
      {Level::Warn, "iroh::net::magicsock", true},
      {Level::Warn, "iroh::net::magicsock::udp", true},
      {Level::Info, "iroh::net::magicsock", false},
      {Level::Info, "iroh_relay", true},  // only begins with the same letters
      {Level::Off, "quillmet", false},
  };
  for (const auto& c : cases) EXPECT_EQ(passes(b, c.level, c.target), c.passes) << c.target;
}

TEST(LogFacade, CaptureSeesRecordsAndFormatsLazily) {
  constexpr Target log{"quillmet::test"};
  {
    Capture cap;
    log.debug("value {}", 42);
    log.warn("careful");
    EXPECT_TRUE(cap.contains(Level::Debug, "value 42"));
    EXPECT_TRUE(cap.contains(Level::Warn, "careful"));
    // Only one recorded line contains "value", and it was formatted as "value 42".
    EXPECT_EQ(cap.count("value"), 1u);
    ASSERT_EQ(cap.lines().size(), 2u);
    EXPECT_EQ(cap.lines()[0].target, "quillmet::test");
  }
  // With no capture and no installed output nothing is enabled, so nothing is formatted.
  if (!installed()) EXPECT_FALSE(log.enabled(Level::Error));
}

}  // namespace
}  // namespace quillmet::logging
