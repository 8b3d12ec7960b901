/*
 * Drives RelayHealthMonitor under a manual clock. It counts consecutive failures per canonical
 * relay key, quarantines a relay for kQuarantine after ten, lifts the quarantine by expiry or
 * reset, and caps the map. wss, upper-case and slashless spellings of one relay share a single
 * counter.
 */
#include "p2p/v2/relay/health.hpp"

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "support/clock.hpp"

namespace quillmet::p2p::v2::relay {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRelay = "https://relay.example/";

// Records n failures against one URL, kRelay by default.
void fail(RelayHealthMonitor& m, int n, const char* url = kRelay) {
  for (int i = 0; i < n; ++i) m.record_failure(url);
}

TEST(RelayHealth, TenFailuresQuarantineForADay) {
  test::ScopedManualClock clock;
  logging::Capture cap;
  RelayHealthMonitor m;
  // Nine failures under another spelling count against kRelay yet stay below the threshold of ten.
  fail(m, 9, "wss://RELAY.example");
  EXPECT_EQ(m.failure_count(kRelay), 9u);
  EXPECT_FALSE(m.is_dead(kRelay));
  EXPECT_FALSE(cap.contains("quarantined"));
  m.record_failure(kRelay);
  EXPECT_TRUE(m.is_dead("https://relay.example"));
  EXPECT_TRUE(cap.contains(logging::Level::Warn,
                           "RelayHealth: https://relay.example/ quarantined for 86400s after 10 consecutive failures"));
  // Further failures while dead do not extend the quarantine.
  clock->advance(86399s);
  m.record_failure(kRelay);
  EXPECT_TRUE(m.is_dead(kRelay));
  EXPECT_EQ(cap.count("quarantined for"), 1u);
  // The quarantine ends exactly 86400 s after the tenth failure, not after the later one.
  clock->advance(1s);
  EXPECT_FALSE(m.is_dead(kRelay));
}

TEST(RelayHealth, ExpiryGrantsOneRetry) {
  test::ScopedManualClock clock;
  logging::Capture cap;
  RelayHealthMonitor m;
  fail(m, 10);
  // expire_quarantine does nothing before the period ends. Once it has ended, it lifts the
  // quarantine and lowers the count from 10 to 9, so a single further failure quarantines the
  // relay again.
  m.expire_quarantine();
  EXPECT_TRUE(m.is_dead(kRelay));  // not yet over
  EXPECT_EQ(m.failure_count(kRelay), 10u);
  clock->advance(RelayHealthMonitor::kQuarantine);
  m.expire_quarantine();
  EXPECT_FALSE(m.is_dead(kRelay));
  EXPECT_EQ(m.failure_count(kRelay), 9u);
  EXPECT_TRUE(cap.contains(logging::Level::Info, "RelayHealth: quarantine expired for https://relay.example/ — one retry granted"));
  m.record_failure(kRelay);
  EXPECT_TRUE(m.is_dead(kRelay));
}

TEST(RelayHealth, ResetLiftsQuarantineAndLogsOnlyWithFailures) {
  test::ScopedManualClock clock;
  logging::Capture cap;
  RelayHealthMonitor m;
  fail(m, 12);
  // Reset accepts any spelling of the URL, clears the count and the quarantine, and logs how many
  // failures it cleared.
  m.reset_failures(" https://relay.example ");
  EXPECT_FALSE(m.is_dead(kRelay));
  EXPECT_EQ(m.failure_count(kRelay), 0u);
  EXPECT_TRUE(cap.contains(logging::Level::Info, "RelayHealth: reset 12 failures for https://relay.example/"));

  // With 0 failures nothing is logged, yet a quarantine is still lifted.
  fail(m, 10);
  clock->advance(RelayHealthMonitor::kQuarantine);
  m.expire_quarantine();
  m.reset_failures(kRelay);
  cap.clear();
  m.reset_failures(kRelay);
  EXPECT_TRUE(cap.lines().empty());
  // Resetting a relay that is not tracked adds no entry.
  m.reset_failures("https://untracked.example/");
  EXPECT_EQ(m.size(), 1u);
}

TEST(RelayHealth, AddRelayKeepsCountersAndReplacesSource) {
  test::ScopedManualClock clock;
  RelayHealthMonitor m;
  m.add_relay(kRelay, std::string("peer-1"));
  fail(m, 10);
  m.add_relay("wss://relay.example/", std::nullopt);
  EXPECT_EQ(m.failure_count(kRelay), 10u);
  EXPECT_TRUE(m.is_dead(kRelay));
  EXPECT_EQ(m.info(kRelay)->source, std::nullopt);
  m.add_relay(kRelay, std::string("peer-2"));
  EXPECT_EQ(m.info(kRelay)->source, "peer-2");
  EXPECT_EQ(m.failure_count("https://other.example/"), 0u);
  EXPECT_FALSE(m.is_dead("https://other.example/"));
}

TEST(RelayHealth, CapOf64Relays) {
  test::ScopedManualClock clock;
  logging::Capture cap;
  RelayHealthMonitor m;
  for (int i = 0; i < 64; ++i) m.add_relay("https://r" + std::to_string(i) + ".example/", std::nullopt);
  EXPECT_EQ(m.size(), 64u);
  // With 64 entries a new URL is refused with a warning; nothing is evicted.
  fail(m, 10, "https://r64.example/");
  EXPECT_EQ(m.size(), 64u);
  EXPECT_EQ(m.failure_count("https://r64.example/"), 0u);
  EXPECT_FALSE(m.is_dead("https://r64.example/"));
  EXPECT_TRUE(cap.contains(logging::Level::Warn,
                           "Relay health map full (64 entries) — not tracking 'https://r64.example/'"));
  // Tracked relays still count.
  m.record_failure("https://r0.example/");
  EXPECT_EQ(m.failure_count("https://r0.example"), 1u);
}

TEST(RelayHealth, UnparsableUrlsAreTrackedUnderTheirTrimmedText) {
  test::ScopedManualClock clock;
  RelayHealthMonitor m;
  // Text that does not parse as a URL is keyed by its trimmed form.
  fail(m, 10, "  not a url ");
  EXPECT_TRUE(m.is_dead("not a url"));
}

}  // namespace
}  // namespace quillmet::p2p::v2::relay
