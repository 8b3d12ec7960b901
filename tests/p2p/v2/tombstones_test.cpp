/*
 * Tests the store of removal tombstones. It covers how an identity is built from an address and
 * ids, how a tombstone matches a probe, how a repeated removal merges into one entry, eviction at
 * 64 entries, expiry at exactly kTombstoneTtlMs, the JSON file layout, reading that file and
 * pruning it at startup, and the process-wide removal gate that refuses tombstoned senders. Stores
 * built without a path stay in memory. Stores given a path write their file from record_at, and a
 * failed write still keeps the change in memory. The gate tests reset that shared global before
 * and after they run.
 */
#include "p2p/v2/tombstones.hpp"

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "logging/log.hpp"
#include "runtime_defaults.hpp"
#include "support/clock.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::p2p::v2 {
namespace {

// Offsets added to this base are milliseconds, the same unit as kTombstoneTtlMs and the seen_at_ms
// values.
constexpr std::uint64_t kNow = 1'767'225'600'000;  // the fake clock's start
const std::string kHexA = "aaaaaaaaaaaaaaaa";
const std::string kHexB = "bbbbbbbbbbbbbbbb";

// Arguments go in the order node, device, hex, and any left out stay absent, so a test can build
// an identity with any subset of its parts.
TombstoneId id(std::optional<std::uint64_t> node, std::optional<std::string> dev = {},
               std::optional<std::string> hex = {}) {
  return TombstoneId{node, std::move(dev), std::move(hex)};
}

// Counts the entries in a directory, so a test can show that no stray temporary file or unexpected
// file was written.
std::size_t files_in(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(TombstoneId, EndpointHexAndConstruction) {
  struct Case {
    const char* addr;
    std::optional<std::string> hex;
  };
  const Case cases[] = {
      {"iroh://ABCDEF0123456789?relay=x", "abcdef0123456789"},
      {"  iroh://abc  ", "abc"},
      {"iroh://", std::nullopt},
      {"abcdef0123456789", std::nullopt},
      {"10.0.0.1:7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tombstones::iroh_hex_of(c.addr), c.hex) << c.addr;

  auto built = TombstoneId::from_addr_and_ids("iroh://AB", std::string(), 7);
  EXPECT_EQ(built, id(7, std::nullopt, "ab"));
  // A non-iroh address with no ids gives an identity with no parts at all.
  EXPECT_TRUE(TombstoneId::from_addr_and_ids("10.0.0.1:7", std::nullopt, std::nullopt).is_empty());
}

TEST(Tombstone, AnySharedIdentityMatches) {
  // Fields in order are device, node, hex, removed_at_ms, seen_at_ms and confirmed. A part matches
  // only when both sides have it and the values are equal, and a part absent on either side never
  // matches.
  const Tombstone t{"d1", 5, std::nullopt, 0, 0, false};
  struct Case {
    TombstoneId probe;
    bool matches;
  };
  const Case cases[] = {
      {id(9, "d1"), true},                 // same device, other node
      {id(5, "d2"), true},                 // same node, other device
      {id(std::nullopt, "d2"), false},
      {id(std::nullopt, std::nullopt, kHexA), false},  // tombstone has no hex
      {id(9, std::nullopt, kHexA), false},
  };
  for (const auto& c : cases) EXPECT_EQ(t.matches(c.probe), c.matches);
  const Tombstone with_hex{std::nullopt, std::nullopt, kHexA, 0, 0, false};
  EXPECT_TRUE(with_hex.matches(id(std::nullopt, std::nullopt, kHexA)));
  EXPECT_FALSE(with_hex.matches(id(std::nullopt, std::nullopt, kHexB)));
}

// The merge fills missing parts but keeps present ones. removed_at takes the larger value (100
// over 50, then 300), seen_at follows the newer record (2000, then 3000), and confirmed stays true
// once it has been set.
TEST(TombstoneStore, RemovedTwiceKeepsOneMergedTombstone) {
  TombstoneStore store;
  ASSERT_TRUE(store.record_at(id(5), 100, true, 1000));
  ASSERT_TRUE(store.record_at(id(5, "d1", kHexA), 50, false, 2000));
  ASSERT_EQ(store.len(), 1u);
  const auto& t = store.entries()[0];
  EXPECT_EQ(t, (Tombstone{"d1", 5, kHexA, 100, 2000, true}));
  // Present parts are never overwritten.
  ASSERT_TRUE(store.record_at(id(5, "d2", kHexB), 300, false, 3000));
  EXPECT_EQ(store.entries()[0], (Tombstone{"d1", 5, kHexA, 300, 3000, true}));
}

// The cap is 64. The 65th record evicts the entry with the smallest seen_at. Node 1 was recorded
// first but has a later seen_at, so it survives, which shows eviction goes by seen time and not by
// insertion order.
TEST(TombstoneStore, SixtyFifthEvictsOldestSeenFirstInListOnTies) {
  TombstoneStore store;
  // Node 1 is seen later than the rest; nodes 2 and 3 tie for the oldest.
  ASSERT_TRUE(store.record_at(id(1), 0, false, kNow + 10));
  ASSERT_TRUE(store.record_at(id(2), 0, false, kNow));
  ASSERT_TRUE(store.record_at(id(3), 0, false, kNow));
  for (std::uint64_t n = 4; n <= 64; ++n) ASSERT_TRUE(store.record_at(id(n), 0, false, kNow + n));
  ASSERT_EQ(store.len(), 64u);
  ASSERT_TRUE(store.record_at(id(65), 0, false, kNow + 100));
  ASSERT_EQ(store.len(), 64u);
  auto has = [&](std::uint64_t n) {
    return std::ranges::any_of(store.entries(), [&](const Tombstone& t) { return t.node_id == n; });
  };
  // Nodes 2 and 3 tie at kNow, so the earlier one in the list, node 2, is the one removed.
  EXPECT_FALSE(has(2));
  EXPECT_TRUE(has(3));
  EXPECT_TRUE(has(1));
  EXPECT_TRUE(has(65));
}

// contains() reads the manual clock. An age equal to the TTL is still live and one millisecond
// more expires the entry, so the test checks both sides of the boundary.
TEST(TombstoneStore, ThirtyDayWindowToTheMillisecond) {
  test::ScopedManualClock clock;
  TombstoneStore store;
  ASSERT_TRUE(store.record_at(id(5), kNow, false, kNow));
  clock->advance(std::chrono::milliseconds(kTombstoneTtlMs));
  EXPECT_TRUE(store.contains(id(5)));
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(store.contains(id(5)));
  // An identity with no parts is never reported as tombstoned.
  EXPECT_FALSE(store.contains(TombstoneId{}));

  // Recording prunes by the same rule.
  ASSERT_TRUE(store.record_at(id(6), 0, false, kNow + kTombstoneTtlMs));
  EXPECT_EQ(store.len(), 2u);
  // One millisecond later node 5 is pruned, which leaves node 6 in front of the new node 7.
  ASSERT_TRUE(store.record_at(id(7), 0, false, kNow + kTombstoneTtlMs + 1));
  EXPECT_EQ(store.len(), 2u);
  EXPECT_EQ(store.entries()[0].node_id, 6u);
  // None of the surviving entries carries a hex, so no live hexes are reported even though the
  // entries themselves are live.
  EXPECT_EQ(store.live_iroh_hexes(kNow).size(), 0u);
}

// The file uses two-space indentation and fixed key order. An absent optional key is left out
// rather than written as null. The missing "data" parent directory gets created.
TEST(TombstoneStore, FileLayoutIsFixedAndWrittenWhole) {
  test::TempDir dir;
  const auto file = dir / "data" / "tombstones.json";
  TombstoneStore store(file, {});
  ASSERT_TRUE(store.record_at(id(std::nullopt, std::nullopt, kHexA), 10, false, 20));
  ASSERT_TRUE(store.record_at(id(255, "d1", kHexB), 30, true, 40));
  const std::string expected =
      "{\n"
      "  \"entries\": [\n"
      "    {\n"
      "      \"iroh_hex\": \"aaaaaaaaaaaaaaaa\",\n"
      "      \"removed_at_ms\": 10,\n"
      "      \"seen_at_ms\": 20,\n"
      "      \"confirmed\": false\n"
      "    },\n"
      "    {\n"
      "      \"device_id\": \"d1\",\n"
      "      \"node_id\": 255,\n"
      "      \"iroh_hex\": \"bbbbbbbbbbbbbbbb\",\n"
      "      \"removed_at_ms\": 30,\n"
      "      \"seen_at_ms\": 40,\n"
      "      \"confirmed\": true\n"
      "    }\n"
      "  ]\n"
      "}";
  // read_text's value_or("") makes a missing file fail the comparison instead of throwing.
  EXPECT_EQ(fs::read_text(file).value_or(""), expected);
  EXPECT_EQ(files_in(file.parent_path()), 1u);  // no temporary left beside it
  // Reading back the exact expected text must give entries equal to the store's, so writer and
  // reader agree.
  auto back = tombstones::parse_json(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, store.entries());
}

TEST(TombstoneStore, EmptyIdWritesNothingAndBadPathFails) {
  test::TempDir dir;
  TombstoneStore store(dir / "tombstones.json", {});
  // An empty identity returns success without creating the file.
  ASSERT_TRUE(store.record_at(TombstoneId{}, 1, false, 2));
  EXPECT_EQ(files_in(dir.path()), 0u);

  // A bare file name has no parent directory, so persisting fails with invalid_argument and the
  // message includes the path.
  TombstoneStore orphan(std::filesystem::path("tombstones.json"), {});
  auto r = orphan.record_at(id(1), 1, false, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, std::errc::invalid_argument);
  EXPECT_EQ(r.error().message, "tombstone path has no parent dir: tombstones.json");
  EXPECT_EQ(orphan.len(), 1u);  // the change in memory stays
  // A store with no path treats persist as a successful no-op.
  EXPECT_TRUE(TombstoneStore().persist());
}

// Each case checks one reader rule. Unknown keys are ignored and a null optional reads as absent.
// seen_at_ms is required and must be a non-negative integer that fits in u64. node_id must be a
// number and entries must be an array. The top level must be an object, and an object without
// entries gives an empty list.
TEST(TombstoneFile, ReaderRules) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t count;
  };
  const Case cases[] = {
      {"{}", true, 0},
      {R"({"entries":[{"removed_at_ms":1,"seen_at_ms":2,"extra":true}]})", true, 1},
      {R"({"entries":[{"node_id":null,"removed_at_ms":1,"seen_at_ms":2}]})", true, 1},
      {R"({"entries":[{"removed_at_ms":1}]})", false, 0},
      {R"({"entries":[{"removed_at_ms":1,"seen_at_ms":-2}]})", false, 0},
      {R"({"entries":[{"removed_at_ms":1,"seen_at_ms":2.5}]})", false, 0},
      {R"({"entries":[{"node_id":"5","removed_at_ms":1,"seen_at_ms":2}]})", false, 0},
      {R"({"entries":[{"removed_at_ms":1,"seen_at_ms":18446744073709551616}]})", false, 0},
      {R"({"entries":{}})", false, 0},
      {R"([])", false, 0},
      {"", false, 0},
      {"{\"entries\":[", false, 0},
  };
  for (const auto& c : cases) {
    auto r = tombstones::parse_json(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->size(), c.count) << c.text;
    }
  }
  // Fields that are left out default to absent, and confirmed defaults to false.
  auto defaults = tombstones::parse_json(R"({"entries":[{"removed_at_ms":1,"seen_at_ms":2}]})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ((*defaults)[0], (Tombstone{std::nullopt, std::nullopt, std::nullopt, 1, 2, false}));
}

TEST(TombstoneFile, StartUpPrunesWithoutRewriting) {
  test::TempDir dir;
  const auto file = dir / "tombstones.json";
  const auto old_seen = kNow - kTombstoneTtlMs - 1;
  // The three entries cover the boundary: node 1 is exactly TTL old, node 2 is 1 ms older than
  // that and node 3 is seen in the future.
  const std::string text = tombstones::to_json({
      Tombstone{std::nullopt, 1, std::nullopt, 0, kNow - kTombstoneTtlMs, false},
      Tombstone{std::nullopt, 2, std::nullopt, 0, old_seen, false},
      Tombstone{std::nullopt, 3, std::nullopt, 0, kNow + 5000, false},  // in the future: age 0
  });
  ASSERT_TRUE(fs::write_atomic(file, text));
  // load_at_startup prunes against the given now and keeps the order of the entries that survive.
  // It leaves the file text untouched, as the check on the file text shows.
  auto store = tombstones::load_at_startup(file, kNow);
  ASSERT_EQ(store.len(), 2u);
  EXPECT_EQ(store.entries()[0].node_id, 1u);
  EXPECT_EQ(store.entries()[1].node_id, 3u);
  EXPECT_EQ(store.path(), file);
  EXPECT_EQ(fs::read_text(file).value_or(""), text);

  logging::Capture cap;
  // A missing file gives an empty store still bound to that path, and it logs nothing.
  auto missing = tombstones::load_at_startup(dir / "none.json", kNow);
  EXPECT_EQ(missing.len(), 0u);
  EXPECT_EQ(missing.path(), dir / "none.json");
  EXPECT_TRUE(cap.lines().empty());
}

// A file that fails to parse is renamed with a .damaged suffix and a warning names it. Loading
// then starts empty, so the bad data is not lost when the file is overwritten.
TEST(TombstoneFile, DamagedFileIsKeptAsideNotOverwritten) {
  test::TempDir dir;
  const auto file = dir / "tombstones.json";
  const std::string damaged = R"({"entries":[{"node_id":5,"removed_at_ms":1}]})";  // no seen_at_ms
  ASSERT_TRUE(fs::write_atomic(file, damaged));
  logging::Capture cap;
  auto store = tombstones::load_at_startup(file, kNow);
  EXPECT_EQ(store.len(), 0u);
  EXPECT_TRUE(cap.contains(logging::Level::Warn, "tombstones.json.damaged"));
  // The next removal writes a fresh file; the damaged one survives beside it.
  ASSERT_TRUE(store.record_at(id(9), kNow, false, kNow));
  EXPECT_EQ(fs::read_text(dir / "tombstones.json.damaged").value_or(""), damaged);
  EXPECT_NE(fs::read_text(file).value_or("").find("\"node_id\": 9"), std::string::npos);
}

TEST(RemovalGate, SenderCheck) {
  // The gate is process-global state, so it is reset at both ends of the test to keep other tests
  // from seeing it.
  tombstones::reset_removal_gate_for_test();
  const std::string hex = "abcdef0123456789";
  EXPECT_FALSE(tombstones::is_sender_tombstoned("iroh://" + hex));  // empty set until refreshed
  // The first argument enables the gate. The set holds lower-case hexes that are compared against
  // the hex extracted from the sender.
  tombstones::refresh_removal_gate(true, {hex});
  struct Case {
    std::string sender;
    bool refused;
  };
  const Case cases[] = {
      {"iroh://" + hex, true},
      {"iroh://ABCDEF0123456789?relay=x", true},
      {hex, true},
      {"ABCDEF0123456789", false},  // a bare hex must be lower case
      {"iroh://bbbbbbbbbbbbbbbb", false},
      {"10.0.0.1:7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tombstones::is_sender_tombstoned(c.sender), c.refused) << c.sender;
  // Disabling the gate refuses nothing, even with the same hex set.
  tombstones::refresh_removal_gate(false, {hex});
  EXPECT_FALSE(tombstones::is_sender_tombstoned("iroh://" + hex));
  tombstones::reset_removal_gate_for_test();
}

// live_iroh_hexes collects the hexes of entries still live at the given time. Entries without a
// hex add nothing, and past the TTL the set is empty.
TEST(RemovalGate, LiveHexesFeedTheGate) {
  TombstoneStore store;
  ASSERT_TRUE(store.record_at(id(1, std::nullopt, kHexA), 0, false, kNow));
  ASSERT_TRUE(store.record_at(id(2), 0, false, kNow));
  EXPECT_EQ(store.live_iroh_hexes(kNow), std::set<std::string>{kHexA});
  EXPECT_TRUE(store.live_iroh_hexes(kNow + kTombstoneTtlMs + 1).empty());
  // remove_matching uses the same any-shared-part rule as matches() and returns how many entries
  // it dropped.
  EXPECT_EQ(store.remove_matching(id(1)), 1u);
  EXPECT_EQ(store.len(), 1u);
}

}  // namespace
}  // namespace quillmet::p2p::v2
