/*
 * Exercises the error reporter, which trims messages to a byte limit on a UTF-8 boundary,
 * serialises a compact JSON body with sorted keys, and POSTs it to the hub. It also checks that
 * nothing is sent before configure, that sending is limited to thirty per window, and that
 * failures are silent. The reporter holds process-wide state, so each test calls reset_for_test
 * before and after.
 */
#include "error_reporter/error_reporter.hpp"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/clock.hpp"
#include "support/fake_http_server.hpp"

namespace quillmet::error_reporter {
namespace {

using namespace std::chrono_literals;

// Byte 500 is the cut. 499 'a' followed by the 2-byte "é" is 501 bytes, and cutting at 500 would
// split it, so the result drops back to 499. 497 'a' plus the 3-byte "€" ends exactly at 500 and
// is kept.
TEST(ErrorReporter, MessageIsCutOnACharacterBoundary) {
  struct Case {
    std::string in;
    std::size_t out_len;
  };
  const Case cases[] = {
      {std::string(600, 'a'), 500},
      {std::string(500, 'a'), 500},
      {std::string(499, 'a') + "\xC3\xA9", 499},         // "é" would straddle byte 500
      {std::string(498, 'a') + "\xE2\x82\xAC" + "b", 498},  // "€" likewise
      {std::string(497, 'a') + "\xE2\x82\xAC" + "b", 500},  // "€" ends exactly at 500
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_utf8(c.in, kMaxMessageBytes).size(), c.out_len) << c.in.size();
}

TEST(ErrorReporter, BodyKeysAreSorted) {
  // Fields in order: hub URL, group token, node id, device id. The token travels only as a header,
  // which is why it must not appear in the body.
  Config config{"http://hub", "secret-token", "ff", "dev-1"};
  auto body = report_body(config, "panic", "boom");
  EXPECT_EQ(body,
            R"({"device_id":"dev-1","error_type":"panic","message":"boom","node_id":"ff","os":"linux",)"
            R"("peer_addr":null,"version":"0.8.89"})");
  EXPECT_EQ(body.find("secret-token"), std::string::npos);
}

TEST(ErrorReporter, NothingBeforeConfiguredThenThirtyPerHour) {
  reset_for_test();
  test::ScopedManualClock clock;
  test::FakeHttpServer hub;
  hub.serve();

  // Reports made before configuration are dropped, not queued, so none of these forty ever arrive.
  for (int i = 0; i < 40; ++i) report("startup_error", "before configuration");

  ASSERT_TRUE(configure({hub.base_url(), "group-token", "1a2b", "device-9"}));
  // A second configure is refused and the first settings stay in force.
  EXPECT_FALSE(configure({"http://127.0.0.1:1", "other", "0", "x"}));

  report("panic", std::string(600, 'p'));
  // The panic report uses one of the window's thirty slots, so only reports 1 to 29 fit here.
  for (int i = 1; i <= 30; ++i) report("hub_disconnected", "report " + std::to_string(i));  // the 31st is dropped
  clock->advance(3600s);
  report("settings_error", "still in the window");
  clock->advance(1s);  // 3,601 s after the window's start
  report("settings_error", "new window");

  // The expected 31 requests are thirty from the first window plus "new window". The messages are
  // compared as a multiset, so arrival order does not matter.
  auto got = hub.wait_for(31);
  ASSERT_EQ(got.size(), 31u);
  std::multiset<std::string> messages;
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/relay/errors");
    EXPECT_EQ(r.headers.at("x-group-token"), "group-token");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    auto j = nlohmann::json::parse(r.body);
    EXPECT_TRUE(j.contains("peer_addr") && j["peer_addr"].is_null());
    EXPECT_EQ(j["node_id"], "1a2b");
    EXPECT_EQ(j["device_id"], "device-9");
    messages.insert(j["message"].get<std::string>());
  }
  // The 600-byte panic message arrives cut to 500 bytes.
  EXPECT_EQ(messages.count(std::string(500, 'p')), 1u);
  EXPECT_EQ(messages.count("report 29"), 1u);
  EXPECT_EQ(messages.count("report 30"), 0u);
  EXPECT_EQ(messages.count("still in the window"), 0u);
  EXPECT_EQ(messages.count("before configuration"), 0u);
  EXPECT_EQ(messages.count("new window"), 1u);
  reset_for_test();
}

TEST(ErrorReporter, UnreachableHubIsSilent) {
  reset_for_test();
  std::string url;
  {
    // Reading the URL and then destroying the server leaves a port with no listener.
    test::FakeHttpServer gone;  // closed again at once: nothing listens on its port
    url = gone.base_url();
  }
  // configure does not check that the hub is reachable.
  ASSERT_TRUE(configure({url, "t", "1", "d"}));
  ::testing::internal::CaptureStderr();
  report("panic", "x");  // returns at once; the failed send leaves no trace
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  reset_for_test();
}

}  // namespace
}  // namespace quillmet::error_reporter
