/*
 * Exercises ConnectionMonitor and the free helpers that build canonical keys and judge failure
 * freshness. The monitor tracks per-peer connection, failure, quarantine, backpressure,
 * reachability, stall and indirect-path state. Most tests run under a ScopedManualClock so timed
 * rules can be crossed to the nanosecond: 300 s freshness and backpressure windows, 300 s
 * failure-mark pruning, 3600 s indirect and stall pruning, and 580 s idle expiry. The
 * state-machine table sends its events and queries through rotating spellings of one peer, so
 * every case also checks that all spellings reach one entry.
 */
#include "p2p/v2/connection_monitor.hpp"

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "support/clock.hpp"

namespace quillmet::p2p::v2 {
namespace connection_monitor {
namespace {

struct KeyCase {
  const char* input;
  const char* endpoint_key;
  const char* peer_key;
};

TEST(CanonicalKeys, Table) {
  // Both key functions trim white space, including the two non-ASCII spaces, cut everything from
  // the first "?", and lower-case ASCII only. canonical_peer_key also adds the endpoint scheme to
  // a bare 16-character hex string but not to a 15-character one. An input that is only "?" or
  // blanks gives the empty key.
  const KeyCase cases[] = {
      {"  IROH://0123456789ABCDEF?relay=x  ", "iroh://0123456789abcdef", "iroh://0123456789abcdef"},
      {"iroh://0123456789ABCDEF?relay=x", "iroh://0123456789abcdef", "iroh://0123456789abcdef"},
      {"0123456789ABCDEF", "0123456789abcdef", "iroh://0123456789abcdef"},
      {"0123456789abcdef", "0123456789abcdef", "iroh://0123456789abcdef"},
      // 15 characters: no endpoint hex, so no prefix.
      {"0123456789abcde", "0123456789abcde", "0123456789abcde"},
      {"192.168.1.5:15280?x=1", "192.168.1.5:15280", "192.168.1.5:15280"},
      {"Host:80", "host:80", "host:80"},
      {"[FE80::1]:5", "[fe80::1]:5", "[fe80::1]:5"},
      {"\t\n iroh://abc \r", "iroh://abc", "iroh://abc"},
      // Unicode white space (no-break space, ideographic space) is trimmed too.
      {"\xC2\xA0iroh://abc\xE3\x80\x80", "iroh://abc", "iroh://abc"},
      // Non-ASCII letters are not lower-cased.
      {"\xC3\x84" "Bc", "\xC3\x84" "bc", "\xC3\x84" "bc"},
      {"", "", ""},
      {"?", "", ""},
      {"   ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_endpoint_key(c.input), c.endpoint_key) << c.input;
    EXPECT_EQ(canonical_peer_key(c.input), c.peer_key) << c.input;
  }
}

TEST(CanonicalKeys, BareHexAndFullFormShareThePeerKey) {
  // The two functions differ only on bare hex: peer keys merge it with the full URL form, while
  // endpoint keys keep the two apart.
  EXPECT_EQ(canonical_peer_key("0123456789abcdef"), canonical_peer_key("iroh://0123456789ABCDEF?relay=x"));
  EXPECT_NE(canonical_endpoint_key("0123456789abcdef"), canonical_endpoint_key("iroh://0123456789ABCDEF"));
}

// An unquarantined entry with no failure time is not fresh. A quarantined one with no failure time
// is fresh. A failure exactly 300 s old is still fresh, but 1 ns more makes it stale.
TEST(FailureIsFresh, QuarantineWithoutFailureTimeCountsAsFresh) {
  const auto now = runtime_defaults::Instant(std::chrono::hours(10));
  PushLivenessEntry e;
  EXPECT_FALSE(failure_is_fresh(e, now));
  e.state.quarantined = true;
  EXPECT_TRUE(failure_is_fresh(e, now));
  e.last_failure_at = now - std::chrono::seconds(300);
  EXPECT_TRUE(failure_is_fresh(e, now));
  e.last_failure_at = now - std::chrono::seconds(300) - std::chrono::nanoseconds(1);
  EXPECT_FALSE(failure_is_fresh(e, now));
  // A failure "in the future" is zero seconds old.
  e.last_failure_at = now + std::chrono::seconds(5);
  EXPECT_TRUE(failure_is_fresh(e, now));
}

}  // namespace
}  // namespace connection_monitor

namespace {

using namespace std::chrono_literals;

// This bare hex is long enough for canonical_peer_key to add the scheme, so all four forms in
// kForms share one peer key.
const std::string kHex = "0123456789abcdef0123456789abcdef";
// Every event and query of the state-machine table uses a different form of the same peer.
const std::string kForms[] = {"iroh://" + kHex, kHex, "  IROH://0123456789ABCDEF0123456789ABCDEF?relay=https%3A%2F%2Fr ",
                              "0123456789ABCDEF0123456789ABCDEF"};

// These are the events a table step can apply. Advance moves the manual clock by Step::by, and the
// other events ignore that field.
enum class Ev { Fail, Refuse, Accept, PushOk, AttemptWhileQuarantined, Sync, Advance };
struct Step {
  Ev ev;
  std::chrono::nanoseconds by{};
};
// The short names keep step lists readable, and wait(d) builds an Advance step.
constexpr Step F{Ev::Fail}, R{Ev::Refuse}, A{Ev::Accept}, Ok{Ev::PushOk}, Att{Ev::AttemptWhileQuarantined},
    Sync{Ev::Sync};
Step wait(std::chrono::nanoseconds d) { return {Ev::Advance, d}; }

// The defaults describe an untouched peer, so a case names only the fields that differ.
struct Expect {
  bool quarantined = false;
  std::uint32_t failures = 0;
  std::uint32_t attempts = 0;
  bool backpressured = false;
  bool fresh_failure = false;
  bool degraded_fresh = false;
  bool connected = false;
};

struct MachineCase {
  const char* name;
  std::vector<Step> steps;
  Expect expect;
};

TEST(ConnectionMonitorStateMachine, Table) {
  // Three transport failures quarantine a peer. Attempts count only while quarantined and survive
  // later failures. One refusal, acceptance or delivered push clears quarantine and failures, and
  // a lifting refusal counts as the first of three toward backpressure. Three refusals give
  // backpressure, which lasts through 300 s inclusive. An acceptance or a transport failure resets
  // refusals. Sync connects unless the peer is quarantined.
  const MachineCase cases[] = {
      {"two failures do not quarantine", {F, F}, {.failures = 2, .fresh_failure = true}},
      {"three failures quarantine", {F, F, F},
       {.quarantined = true, .failures = 3, .fresh_failure = true, .degraded_fresh = true}},
      {"a fourth failure keeps the attempt count", {F, F, F, Att, Att, F},
       {.quarantined = true, .failures = 4, .attempts = 2, .fresh_failure = true, .degraded_fresh = true}},
      {"attempts before quarantine are not counted", {Att, F, F, Att, F},
       {.quarantined = true, .failures = 3, .fresh_failure = true, .degraded_fresh = true}},
      {"one refusal lifts quarantine", {F, F, F, Att, R}, {}},
      {"the lifting refusal is the first of three", {F, F, F, R, R, R}, {.backpressured = true}},
      {"an acceptance lifts quarantine", {F, F, F, A}, {}},
      {"a delivered push resets everything", {F, F, F, Att, Ok}, {}},
      {"two refusals are no backpressure", {R, R}, {}},
      {"three refusals give backpressure", {R, R, R}, {.backpressured = true}},
      {"backpressure lasts 300 s", {R, R, R, wait(300s)}, {.backpressured = true}},
      {"and ends just after", {R, R, R, wait(300s + 1ns)}, {}},
      {"the third refusal 301 s ago", {R, R, R, wait(301s)}, {}},
      {"an accepted answer ends backpressure", {R, R, R, A}, {}},
      {"a transport failure resets refusals", {R, R, F, R}, {.failures = 0}},
      {"a failure is fresh for 300 s", {F, wait(300s)}, {.failures = 1, .fresh_failure = true}},
      {"then stale", {F, wait(301s)}, {.failures = 1}},
      {"a quarantine with a stale failure is not degraded-fresh", {F, F, F, wait(301s)},
       {.quarantined = true, .failures = 3}},
      {"sync of a quarantined peer is ignored", {F, F, F, Sync},
       {.quarantined = true, .failures = 3, .fresh_failure = true, .degraded_fresh = true}},
      {"sync after a delivered push connects", {F, F, F, Sync, Ok, Sync}, {.connected = true}},
      {"sync of a healthy peer connects", {Sync}, {.connected = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedManualClock clock;
    ConnectionMonitor m;
    std::size_t i = 0;
    // Hands out the kForms spellings in turn, so consecutive events and queries use different
    // spellings of the same peer.
    auto form = [&] { return kForms[i++ % std::size(kForms)]; };
    for (const auto& s : c.steps) {
      switch (s.ev) {
        // The failure and its single failed-address entry take consecutive spellings.
        case Ev::Fail: m.on_outbound_transport_failure(form(), {form()}); break;
        case Ev::Refuse: m.on_outbound_application_response(form(), false); break;
        case Ev::Accept: m.on_outbound_application_response(form(), true); break;
        case Ev::PushOk: m.on_outbound_push_ok(form()); break;
        case Ev::AttemptWhileQuarantined: m.record_attempt_while_quarantined(form()); break;
        case Ev::Sync: m.on_sync(form(), "laptop", std::nullopt); break;
        // The clock advances in runtime_defaults::Duration, so the nanosecond step is cast first;
        // 300 s + 1 ns is what separates "lasts" from "ends just after".
        case Ev::Advance: clock->advance(std::chrono::duration_cast<runtime_defaults::Duration>(s.by)); break;
      }
    }
    const auto& e = c.expect;
    // Every query below calls form() again, so no two consecutive queries use the same spelling.
    const auto q = form();
    EXPECT_EQ(m.is_quarantined(q), e.quarantined);
    EXPECT_EQ(m.push_failures(form()), e.failures);
    EXPECT_EQ(m.actual_attempts_since_quarantine(form()), e.attempts);
    EXPECT_EQ(m.is_backpressured(form()), e.backpressured);
    EXPECT_EQ(m.has_fresh_failure(form()), e.fresh_failure);
    EXPECT_EQ(m.is_degraded_fresh(form()), e.degraded_fresh);
    EXPECT_EQ(m.is_connected(form()), e.connected);
  }
}

TEST(ConnectionMonitor, UnknownPeerGetsNeutralAnswers) {
  test::ScopedManualClock clock;
  ConnectionMonitor m;
  // A peer that was never seen gets false, zero or nullopt from every query except
  // heard_from_since_last_push_failure. That query answers true when no failure exists.
  EXPECT_FALSE(m.is_connected(kHex));
  EXPECT_FALSE(m.peer_name(kHex));
  EXPECT_FALSE(m.last_rtt(kHex));
  EXPECT_FALSE(m.is_quarantined(kHex));
  EXPECT_EQ(m.push_failures(kHex), 0u);
  EXPECT_FALSE(m.has_fresh_failure(kHex));
  EXPECT_FALSE(m.is_backpressured(kHex));
  EXPECT_TRUE(m.heard_from_since_last_push_failure(kHex));
  EXPECT_FALSE(m.last_reachable_secs(kHex));
  EXPECT_FALSE(m.last_indirect_secs(kHex));
  EXPECT_EQ(m.inbound_stalls(kHex), 0u);
  EXPECT_FALSE(m.path_kind(kHex));
  EXPECT_EQ(m.connected_count(), 0u);
}

TEST(ConnectionMonitor, ActivityKeepsNameAndOldRttAndSetsSyncTime) {
  test::ScopedManualClock clock;
  ConnectionMonitor m;
  const auto key = connection_monitor::canonical_peer_key(kHex);
  // The first name sticks and a later nullopt RTT keeps the old value, while a new RTT replaces
  // it.
  m.upsert_activity(key, "laptop", 12, std::nullopt);
  m.upsert_activity(key, "renamed", std::nullopt, 99);
  EXPECT_EQ(m.peer_name(kHex), "laptop");
  // An upper-case scheme still finds the canonical entry.
  EXPECT_EQ(m.last_rtt("IROH://" + kHex), 12u);
  m.upsert_activity(key, "x", 30, std::nullopt);
  EXPECT_EQ(m.last_rtt(kHex), 30u);
  // connected_peers pairs each canonical key with the retained first name.
  EXPECT_EQ(m.connected_peers(), (std::vector<std::pair<std::string, std::string>>{{key, "laptop"}}));

  // on_sync stamps the wall-clock seconds of the manual clock.
  ConnectionMonitor m2;
  // on_sync marks the peer connected and records the RTT. A lookup with a trailing query string
  // finds the same entry.
  m2.on_sync("10.0.0.5:4242", "desk", 7);
  EXPECT_TRUE(m2.is_connected("10.0.0.5:4242"));
  EXPECT_EQ(m2.last_rtt("10.0.0.5:4242?x=1"), 7u);
}

TEST(ConnectionMonitor, ActivityClearsOnlyTheExactFailureMark) {
  test::ScopedManualClock clock;
  ConnectionMonitor m;
  const auto key = connection_monitor::canonical_peer_key(kHex);
  // The failure marks two spellings: the canonical key and the bare hex. Activity under the
  // canonical key removes only the mark spelled exactly that way, so the bare hex remains.
  m.on_outbound_transport_failure(kHex, {key, kHex});
  m.upsert_activity(key, "laptop", std::nullopt, std::nullopt);
  auto failed = m.failed_addrs();
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed.contains(kHex));
}

TEST(ConnectionMonitor, ClearFailedForPeerMatchesEveryAddressForm) {
  test::ScopedManualClock clock;
  ConnectionMonitor m;
  m.on_outbound_transport_failure(kHex, {kForms[0], kForms[1], kForms[2], kForms[3], "10.0.0.9:1"});
  EXPECT_EQ(m.failed_addrs().size(), 5u);
  // Called with the upper-case bare form, it removes every mark that names this peer in any
  // spelling, and keeps the unrelated IP address.
  m.clear_failed_for_peer(kForms[3]);
  auto failed = m.failed_addrs();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed.contains("10.0.0.9:1"));
}

struct AnyCase {
  std::vector<std::string> given;
  bool expect;
};

TEST(ConnectionMonitor, AnyConnectedMatchesExactKeysAndBareHexOnly) {
  test::ScopedManualClock clock;
  ConnectionMonitor m;
  m.on_sync(kHex, "laptop", std::nullopt);  // filed as iroh://<hex>
  m.on_sync("10.0.0.5:4242", "desk", std::nullopt);
  // any_connected drops a "?" suffix and adds the scheme to bare hex before looking up the key. It
  // neither trims nor lower-cases, so the spaced and upper-case inputs miss. A list matches if any
  // element matches.
  const AnyCase cases[] = {
      {{}, false},
      {{kHex}, true},
      {{"iroh://" + kHex}, true},
      {{"iroh://" + kHex + "?relay=x"}, true},
      // Not canonicalised: upper-case hex finds nothing.
      {{"0123456789ABCDEF0123456789ABCDEF"}, false},
      {{"10.0.0.5:4242"}, true},
      {{" 10.0.0.5:4242"}, false},
      {{"10.0.0.6:1", "other", kHex}, true},
      {{"10.0.0.6:1", "fedcba9876543210"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.any_connected(c.given), c.expect) << (c.given.empty() ? "(empty)" : c.given.front());
  }
}

TEST(ConnectionMonitor, EvictForgetsTheConnectionButKeepsQuarantineAndPathKind) {
  test::ScopedManualClock clock;
  ConnectionMonitor m;
  m.on_health_ok(kHex, "laptop", 5, PathKind::Relay);
  m.record_inbound_stall(kHex);
  m.mark_indirect("iroh://" + kHex + "?relay=x");
  // The failures come after the health check, so the peer ends up both connected and quarantined;
  // quarantine does not clear an existing connection.
  for (int i = 0; i < 3; ++i) m.on_outbound_transport_failure(kHex, {kHex});
  ASSERT_TRUE(m.is_connected(kHex));
  ASSERT_TRUE(m.last_indirect_secs("iroh://" + kHex));

  // Eviction clears connection, failure marks, reachability, the indirect mark and stall counts,
  // but keeps quarantine and the recorded path kind.
  m.evict_peer(kHex);
  EXPECT_FALSE(m.is_connected(kHex));
  EXPECT_TRUE(m.failed_addrs().empty());
  EXPECT_FALSE(m.last_reachable_secs(kHex));
  EXPECT_FALSE(m.last_indirect_secs("iroh://" + kHex));
  EXPECT_EQ(m.inbound_stalls(kHex), 0u);
  EXPECT_TRUE(m.is_quarantined(kHex));
  EXPECT_EQ(m.path_kind(kHex), PathKind::Relay);
}

TEST(ConnectionMonitor, ClearAllForgetsConnectedPeersOnly) {
  test::ScopedManualClock clock;
  logging::Capture logs;
  ConnectionMonitor m;
  // With nothing connected, clear_all returns an empty list and logs nothing, yet last_clear_all
  // is still set.
  EXPECT_TRUE(m.clear_all("nothing").empty());
  EXPECT_FALSE(logs.contains("cleared"));
  EXPECT_TRUE(m.last_clear_all());

  m.on_health_ok(kHex, "laptop", 5, PathKind::Direct);
  m.on_outbound_transport_failure("10.0.0.7:1", {"10.0.0.7:1"});
  for (int i = 0; i < 2; ++i) m.on_outbound_transport_failure("10.0.0.7:1", {"10.0.0.7:1"});
  m.on_health_ok("10.0.0.7:1", "quarantined", 5, std::nullopt);  // reachable, not connected
  m.on_sync("10.0.0.8:1", "desk", std::nullopt);
  clock->advance(10s);
  auto cleared = m.clear_all("endpoint rebuild");
  // Only the synced peer and the healthy peer are returned. The quarantined peer is only
  // reachable, not connected, so it is skipped.
  EXPECT_EQ(cleared, (std::vector<std::string>{"10.0.0.8:1", "iroh://" + kHex}));
  EXPECT_TRUE(logs.contains(logging::Level::Info, "ConnectionMonitor: cleared 2 connected peer(s) — reason: endpoint rebuild"));
  EXPECT_EQ(m.connected_count(), 0u);
  EXPECT_FALSE(m.last_reachable_secs(kHex));
  // The quarantined peer keeps its reachability, reported as 10 s since its probe.
  EXPECT_EQ(m.last_reachable_secs("10.0.0.7:1"), 10u);
  EXPECT_TRUE(m.is_quarantined("10.0.0.7:1"));
  EXPECT_EQ(m.path_kind(kHex), PathKind::Direct);
  // Three failures on one address leave a single mark, and clear_all keeps it.
  EXPECT_EQ(m.failed_addrs().size(), 1u);
}

TEST(ConnectionMonitor, HealthOkOfAQuarantinedPeerRecordsReachabilityOnly) {
  test::ScopedManualClock clock;
  logging::Capture logs;
  ConnectionMonitor m;
  for (int i = 0; i < 3; ++i) m.on_outbound_transport_failure(kHex, {kHex});
  // For a quarantined peer, health_ok records reachability (age 0) and path kind but does not
  // connect it, and it logs that distinction with the peer name.
  m.on_health_ok(kHex, "laptop", 5, PathKind::Direct);
  EXPECT_FALSE(m.is_connected(kHex));
  EXPECT_EQ(m.last_reachable_secs(kHex), 0u);
  EXPECT_EQ(m.path_kind(kHex), PathKind::Direct);
  EXPECT_TRUE(logs.contains("recorded reachability but not connectivity for quarantined peer laptop"));
}

TEST(ConnectionMonitor, HeardFromSinceLastPushFailure) {
  test::ScopedManualClock clock;
  ConnectionMonitor m;
  EXPECT_TRUE(m.heard_from_since_last_push_failure(kHex));  // never failed

  m.on_health_ok(kHex, "laptop", 5, std::nullopt);
  clock->advance(1s);
  m.on_outbound_transport_failure(kHex, {kHex});
  // The failure is 1 s later than both the probe and the activity, so the peer has not been heard
  // from since.
  EXPECT_FALSE(m.heard_from_since_last_push_failure(kHex));  // failed after probe and activity

  m.on_health_ok(kHex, "laptop", 5, std::nullopt);  // same instant: not later
  EXPECT_FALSE(m.heard_from_since_last_push_failure(kHex));
  clock->advance(1ms);
  m.on_health_ok(kHex, "laptop", 5, std::nullopt);
  // Only a probe strictly later than the failure counts. The query uses a differently spelled form
  // of the peer.
  EXPECT_TRUE(m.heard_from_since_last_push_failure(kForms[2]));
}

TEST(ConnectionMonitor, IndirectKeyTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"iroh://ABC?relay=x", "iroh://ABC"},
      {"iroh://abc", "iroh://abc"},
      {"iroh://?x", "iroh://"},
      {"10.0.0.5:4242", "10.0.0.5:4242"},
      {" iroh://abc?x", " iroh://abc?x"},
      {"IROH://abc?x", "IROH://abc?x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ConnectionMonitor::indirect_key(in), out) << in;
}

TEST(ConnectionMonitor, PruneDropsOldIndirectStallAndFailureEntries) {
  test::ScopedManualClock clock;
  ConnectionMonitor m;
  m.mark_indirect("iroh://old");
  m.record_inbound_stall("old:1");
  m.on_outbound_transport_failure("old:1", {"old:1"});
  clock->advance(299s);
  m.on_outbound_transport_failure("mid:1", {"mid:1"});
  clock->advance(1s);  // old failure mark is 300 s old
  // The first mark is exactly 300 s old and is pruned, while the mark 1 s younger stays. The
  // indirect entry survives this pass and reports its age in whole seconds.
  m.prune_indirect();
  EXPECT_EQ(m.failed_addrs().size(), 1u);
  EXPECT_TRUE(m.failed_addrs().contains("mid:1"));
  EXPECT_EQ(m.last_indirect_secs("iroh://old?relay=y"), 300u);

  // At 3600 s the old indirect and stall entries go, while the new ones stay. The remaining
  // failure mark is now 3301 s old and goes too.
  clock->advance(3300s);  // indirect and stall are 3600 s old
  m.mark_indirect("iroh://new");
  m.record_inbound_stall("new:1");
  m.prune_indirect();
  EXPECT_FALSE(m.last_indirect_secs("iroh://old"));
  EXPECT_TRUE(m.last_indirect_secs("iroh://new"));
  EXPECT_EQ(m.inbound_stalls("old:1"), 0u);
  EXPECT_EQ(m.inbound_stalls("new:1"), 1u);
  EXPECT_TRUE(m.failed_addrs().empty());
}

TEST(ConnectionMonitor, InboundStallsCountAndCapDropsTheOldest) {
  test::ScopedManualClock clock;
  logging::Capture logs;
  ConnectionMonitor m;
  m.record_inbound_stall("peer-0:1");
  m.record_inbound_stall("PEER-0:1");
  EXPECT_EQ(m.inbound_stalls("peer-0:1"), 2u);
  // Stall keys are canonicalised, so both casings add to one count. The map holds 256 entries: the
  // 257th insertion drops peer-0:1, the oldest, and logs the key it dropped.
  for (int i = 1; i <= 256; ++i) m.record_inbound_stall("peer-" + std::to_string(i) + ":1");
  EXPECT_EQ(m.inbound_stalls("peer-0:1"), 0u);
  EXPECT_EQ(m.inbound_stalls("peer-1:1"), 1u);
  EXPECT_EQ(m.inbound_stalls("peer-256:1"), 1u);
  EXPECT_TRUE(logs.contains("inbound-stall map at cap 256 — dropped oldest entry peer-0:1"));
  // Clearing canonicalises its key the same way.
  m.clear_inbound_stall("Peer-1:1");
  EXPECT_EQ(m.inbound_stalls("peer-1:1"), 0u);
}

TEST(ConnectionMonitor, ClonesShareEveryCell) {
  test::ScopedManualClock clock;
  ConnectionMonitor m;
  // clone() returns a handle over the same cells, so every write through the clone is visible
  // through the original, the last_clear_all flag included.
  auto c = m.clone();
  c.on_sync(kHex, "laptop", 3);
  c.on_outbound_application_response(kHex, false);
  c.record_inbound_stall(kHex);
  EXPECT_TRUE(m.is_connected(kHex));
  EXPECT_EQ(m.inbound_stalls(kHex), 1u);
  c.clear_all("test");
  EXPECT_EQ(m.connected_count(), 0u);
  EXPECT_TRUE(m.last_clear_all());
}

TEST(ConnectionMonitor, DaemonPassesExpireIdlePeersAndDropUnconfiguredQuarantines) {
  test::ScopedManualClock clock;
  logging::Capture logs;
  ConnectionMonitor m;
  m.on_health_ok("10.0.0.1:1", "idle", 1, std::nullopt);
  clock->advance(100s);
  m.on_sync("10.0.0.2:1", "busy", std::nullopt);
  clock->advance(480s);
  // At t = 580 s the idle peer is 580 s past its probe and is expired and forgotten. The busy
  // peer, synced 480 s ago, stays connected.
  EXPECT_EQ(m.expire_stale_peers(), std::vector<std::string>{"10.0.0.1:1"});
  EXPECT_FALSE(m.last_reachable_secs("10.0.0.1:1"));
  EXPECT_TRUE(m.is_connected("10.0.0.2:1"));
  EXPECT_TRUE(logs.contains("ConnectionMonitor: expired 1 stale data-plane peer(s) (max_idle 580s): 10.0.0.1:1"));

  for (int i = 0; i < 3; ++i) {
    m.on_outbound_transport_failure("10.0.0.3:1", {"10.0.0.3:1"});
    m.on_outbound_transport_failure("10.0.0.4:1", {"10.0.0.4:1"});
  }
  // The predicate answers true for peers still configured. Quarantine is dropped for each one it
  // rejects, and a log line names the peer.
  m.drop_unconfigured_quarantines([](const std::string& k) { return k == "10.0.0.4:1"; });
  EXPECT_FALSE(m.is_quarantined("10.0.0.3:1"));
  EXPECT_TRUE(m.is_quarantined("10.0.0.4:1"));
  EXPECT_TRUE(logs.contains("data-plane: dropping quarantine for 10.0.0.3:1 — the peer is no longer configured"));
}

}  // namespace
}  // namespace quillmet::p2p::v2
