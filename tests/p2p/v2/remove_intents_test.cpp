/*
 * Covers remove intents, records of a removal that still has to reach target peers and possibly
 * the hub. RemoveIntentSet stores each intent under a key derived from its id and keeps the set
 * bounded. It persists the set as JSON, oldest first, and marks intents hub-confirmed either
 * directly or when a hub snapshot no longer lists them. At startup it reloads them, dropping
 * expired or complete ones. intent() and put() build and insert test entries.
 */
#include "p2p/v2/remove_intents.hpp"

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "p2p/v2/removal_lww.hpp"
#include "support/clock.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::p2p::v2 {
namespace {

constexpr std::uint64_t kNow = 1'767'225'600'000;

// Sets a fixed removed_by and equal removed and seen times, and leaves the target and delivery
// lists empty.
RemoveIntent intent(std::optional<std::uint64_t> node, std::optional<std::string> dev, std::uint64_t seen) {
  RemoveIntent i;
  i.node_id = node;
  i.device_id = std::move(dev);
  i.removed_by = "desk";
  i.removed_at_ms = seen;
  i.seen_at_ms = seen;
  return i;
}

void put(RemoveIntentSet& set, RemoveIntent i) {
  // A keyless id fails the assertion, so only keyed intents get in, and insert_or_assign replaces
  // any entry with the same key.
  auto key = remove_intents::key_of(i.id());
  ASSERT_TRUE(key);
  set.intents().insert_or_assign(*key, std::move(i));
}

TEST(RemoveIntentKey, PrefersNodeThenEndpointThenDevice) {
  struct Case {
    TombstoneId id;
    std::optional<std::string> key;
  };
  // A node id wins even when it is zero, printed as lowercase hex. Next comes a non-empty endpoint
  // hex under iroh:, then a non-empty device id under dev:. With none of these there is no key.
  const Case cases[] = {
      {{255, "d1", "abc"}, "node:ff"},
      {{0, std::nullopt, std::nullopt}, "node:0"},
      {{std::nullopt, "d1", "abc"}, "iroh:abc"},
      {{std::nullopt, "d1", ""}, "dev:d1"},
      {{std::nullopt, "", std::nullopt}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_intents::key_of(c.id), c.key);
}

TEST(RemoveIntent, DeliveryAndCompleteness) {
  struct Case {
    std::vector<std::string> targets, delivered;
    bool needs_hub, hub_confirmed;
    std::vector<std::string> undelivered;
    bool complete;
  };
  // Undelivered lists the targets missing from delivered, compared by exact text, and extra
  // delivered entries are ignored. An intent is complete when nothing is undelivered and the hub
  // is either not needed or has confirmed.
  const Case cases[] = {
      {{}, {}, false, false, {}, true},
      {{"a", "b", "c"}, {"b"}, false, false, {"a", "c"}, false},
      {{"a"}, {"a"}, false, false, {}, true},  // hub not needed: unconfirmed is fine
      {{"a"}, {"a"}, true, false, {}, false},
      {{"a"}, {"a", "x"}, true, true, {}, true},
      {{"a"}, {"A"}, false, false, {"a"}, false},  // exact text comparison
  };
  for (const auto& c : cases) {
    auto i = intent(1, std::nullopt, 0);
    i.targets = c.targets;
    i.delivered = c.delivered;
    i.needs_hub = c.needs_hub;
    i.hub_confirmed = c.hub_confirmed;
    EXPECT_EQ(i.undelivered(), c.undelivered);
    EXPECT_EQ(i.is_complete(), c.complete);
  }
  auto i = intent(7, "d1", 0);
  // A shared device id is enough even when the node id differs, and so is the node id alone. An id
  // with only an endpoint hex does not match this intent, which has none.
  EXPECT_TRUE(i.matches({9, "d1", std::nullopt}));
  EXPECT_TRUE(i.matches({7, std::nullopt, std::nullopt}));
  EXPECT_FALSE(i.matches({std::nullopt, std::nullopt, "abc"}));
}

TEST(RemoveIntentSet, SixtyFifthEvictsOldestSeen) {
  RemoveIntentSet set;
  // Node 40 gets seen time 1 and every other node gets 100+n, so it is the oldest and the one
  // evicted when the 65th entry breaks the bound of 64.
  for (std::uint64_t n = 1; n <= 65; ++n) put(set, intent(n, std::nullopt, n == 40 ? 1 : 100 + n));
  set.enforce_bound();
  EXPECT_EQ(set.len(), 64u);
  EXPECT_FALSE(set.intents().contains("node:28"));  // node 40 = 0x28
  EXPECT_TRUE(set.intents().contains("node:1"));
}

TEST(RemoveIntentSet, FileListsOldestFirstInFixedLayout) {
  test::TempDir dir;
  const auto file = dir / "sub" / "remove_intents.json";
  RemoveIntentSet set(file, {});
  auto late = intent(1, std::nullopt, 300);  // key node:1 sorts first in the map
  auto early = intent(std::nullopt, "d2", 100);
  early.iroh_hex = "abc";
  early.victim_addrs = {"iroh://abc"};
  early.targets = {"t1", "t2"};
  early.delivered = {"t1"};
  early.needs_hub = true;
  early.last_attempt_ms = 5;
  put(set, late);
  put(set, early);
  ASSERT_TRUE(set.persist());
  // Entries are ordered by seen_at_ms, not by key. Absent ids are left out, while lists and flags
  // are written even when empty or false.
  const std::string expected =
      "{\n"
      "  \"intents\": [\n"
      "    {\n"
      "      \"device_id\": \"d2\",\n"
      "      \"iroh_hex\": \"abc\",\n"
      "      \"removed_by\": \"desk\",\n"
      "      \"removed_at_ms\": 100,\n"
      "      \"victim_addrs\": [\n"
      "        \"iroh://abc\"\n"
      "      ],\n"
      "      \"targets\": [\n"
      "        \"t1\",\n"
      "        \"t2\"\n"
      "      ],\n"
      "      \"delivered\": [\n"
      "        \"t1\"\n"
      "      ],\n"
      "      \"needs_hub\": true,\n"
      "      \"hub_confirmed\": false,\n"
      "      \"seen_at_ms\": 100,\n"
      "      \"last_attempt_ms\": 5\n"
      "    },\n"
      "    {\n"
      "      \"node_id\": 1,\n"
      "      \"removed_by\": \"desk\",\n"
      "      \"removed_at_ms\": 300,\n"
      "      \"victim_addrs\": [],\n"
      "      \"targets\": [],\n"
      "      \"delivered\": [],\n"
      "      \"needs_hub\": false,\n"
      "      \"hub_confirmed\": false,\n"
      "      \"seen_at_ms\": 300,\n"
      "      \"last_attempt_ms\": 0\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(fs::read_text(file).value_or(""), expected);
  // Parsing the written text gives back equal entries, in file order.
  auto back = remove_intents::parse_json(expected);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], early);
  EXPECT_EQ((*back)[1], late);

  // A path with no parent directory makes persist fail with an error naming that path.
  RemoveIntentSet orphan(std::filesystem::path("remove_intents.json"), {});
  auto r = orphan.persist();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "remove-intent path has no parent dir: remove_intents.json");
}

TEST(RemoveIntentSet, HubConfirmation) {
  test::TempDir dir;
  const auto file = dir / "remove_intents.json";
  RemoveIntentSet set(file, {});
  auto a = intent(7, "d1", 1);
  auto b = intent(8, "d1", 2);
  put(set, a);
  put(set, b);
  // An empty id matches nothing, so no file is written. A device id match confirms every intent
  // sharing that id and persists the set.
  set.mark_hub_confirmed(TombstoneId{});
  EXPECT_FALSE(std::filesystem::exists(file));
  set.mark_hub_confirmed({std::nullopt, "d1", std::nullopt});
  EXPECT_TRUE(set.intents().at("node:7").hub_confirmed);
  EXPECT_TRUE(set.intents().at("node:8").hub_confirmed);
  ASSERT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove(file);
  // Confirming intents that are already confirmed does not write the file again.
  set.mark_hub_confirmed({7, std::nullopt, std::nullopt});  // nothing new to confirm
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(RemoveIntentSet, ConfirmationByAbsence) {
  struct Case {
    std::optional<std::uint64_t> node;
    std::optional<std::string> dev;
    bool needs_hub;
    std::set<std::uint64_t> nodes;
    std::set<std::string> devs;
    bool confirmed;
  };
  // An intent is confirmed when none of its ids appears in the snapshot sets, and only the ids it
  // actually has are checked. Intents not waiting for the hub are skipped. Each confirmation
  // persists the set and counts toward the return value.
  const Case cases[] = {
      {7, "d1", true, {}, {}, true},
      {7, "d1", true, {}, {"d1"}, false},
      {7, "d1", true, {7}, {}, false},
      {7, std::nullopt, true, {}, {"d1"}, true},
      {std::nullopt, "d1", true, {7}, {}, true},
      {std::nullopt, "d1", true, {}, {"d1"}, false},
      {7, "d1", false, {}, {}, false},  // not waiting for the hub: untouched
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    RemoveIntentSet set(dir / "remove_intents.json", {});
    auto i = intent(c.node, c.dev, 1);
    i.needs_hub = c.needs_hub;
    put(set, i);
    EXPECT_EQ(set.mark_hub_confirmed_absent_from_snapshot(c.nodes, c.devs), c.confirmed ? 1u : 0u);
    EXPECT_EQ(set.intents().begin()->second.hub_confirmed, c.confirmed);
    EXPECT_EQ(std::filesystem::exists(dir / "remove_intents.json"), c.confirmed);
  }
  // An intent without node id or device id (only an endpoint hex) is left for the hub.
  RemoveIntentSet set;
  RemoveIntent hex_only = intent(std::nullopt, std::nullopt, 1);
  hex_only.iroh_hex = "abc";
  hex_only.needs_hub = true;
  put(set, hex_only);
  EXPECT_EQ(set.mark_hub_confirmed_absent_from_snapshot({}, {}), 0u);
}

TEST(RemoveIntentFile, StartUpWindowAndFilters) {
  test::TempDir dir;
  const auto file = dir / "remove_intents.json";
  RemoveIntentSet::Map map;
  // edge is exactly TTL old and is kept, while stale is 1 ms older and dropped. complete is
  // dropped because it is complete, and pending stays.
  auto edge = intent(1, std::nullopt, kNow - kRemoveIntentTtlMs);
  auto stale = intent(2, std::nullopt, kNow - kRemoveIntentTtlMs - 1);
  auto complete = intent(3, std::nullopt, kNow);  // no targets, no hub: complete
  auto pending = intent(4, std::nullopt, kNow);
  pending.targets = {"t"};
  edge.targets = {"t"};
  stale.targets = {"t"};
  map["a"] = edge;
  map["b"] = stale;
  map["c"] = complete;
  map["d"] = pending;
  // The map keys a to d are not derived keys, yet loading stores each intent under the key derived
  // from its id.
  const auto text = remove_intents::to_json(map);
  ASSERT_TRUE(fs::write_atomic(file, text));
  auto set = remove_intents::load_at_startup(file, kNow);
  EXPECT_EQ(set.path(), file);
  ASSERT_EQ(set.len(), 2u);
  EXPECT_TRUE(set.intents().contains("node:1"));
  EXPECT_TRUE(set.intents().contains("node:4"));
  EXPECT_EQ(fs::read_text(file).value_or(""), text);  // not rewritten

  // A later intent replaces an earlier one with the same key; keyless ones are dropped.
  const char* dup = R"({"intents":[
    {"node_id":5,"removed_by":"first","removed_at_ms":1,"seen_at_ms":1767225500000,"targets":["t"]},
    {"node_id":5,"removed_by":"second","removed_at_ms":1,"seen_at_ms":1767225500000,"targets":["t"]},
    {"device_id":"","removed_by":"x","removed_at_ms":1,"seen_at_ms":1767225500000,"targets":["t"]}]})";
  ASSERT_TRUE(fs::write_atomic(file, std::string_view(dup)));
  set = remove_intents::load_at_startup(file, kNow);
  ASSERT_EQ(set.len(), 1u);
  EXPECT_EQ(set.intents().at("node:5").removed_by, "second");
}

TEST(RemoveIntentFile, InvalidFilesGiveAnEmptySet) {
  // A missing removed_by, removed_at_ms or seen_at_ms, a wrongly typed field, or text that is not
  // JSON makes the whole parse fail, and startup then gives an empty set.
  const char* bad[] = {
      R"({"intents":[{"removed_at_ms":1,"seen_at_ms":1}]})",  // no removed_by
      R"({"intents":[{"removed_by":"x","seen_at_ms":1}]})",
      R"({"intents":[{"removed_by":"x","removed_at_ms":1}]})",
      R"({"intents":[{"removed_by":"x","removed_at_ms":1,"seen_at_ms":1,"targets":[1]}]})",
      R"({"intents":[{"removed_by":"x","removed_at_ms":1,"seen_at_ms":1,"needs_hub":1}]})",
      "not json",
  };
  test::TempDir dir;
  for (const char* text : bad) {
    EXPECT_FALSE(remove_intents::parse_json(text)) << text;
    ASSERT_TRUE(fs::write_atomic(dir / "remove_intents.json", std::string_view(text)));
    EXPECT_EQ(remove_intents::load_at_startup(dir / "remove_intents.json", kNow).len(), 0u);
  }
  auto empty = remove_intents::parse_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Unknown fields are ignored, and missing optional ones take defaults: zero for last_attempt_ms
  // and empty lists.
  auto defaults = remove_intents::parse_json(R"({"intents":[{"removed_by":"x","removed_at_ms":1,"seen_at_ms":2,"u":0}]})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ((*defaults)[0].last_attempt_ms, 0u);
  EXPECT_TRUE((*defaults)[0].targets.empty());
}

TEST(RemovalClock, WallMillisecondsAndZeroBefore1970) {
  test::ScopedManualClock clock;
  // Under the manual clock, now_ms reads the clock's wall time, which equals kNow.
  EXPECT_EQ(removal_lww::now_ms(), kNow);
  // A wall time before the epoch yields 0 rather than a negative or wrapped value.
  clock->set_wall(runtime_defaults::WallTime(std::chrono::milliseconds(-5)));
  EXPECT_EQ(removal_lww::now_ms(), 0u);
}

}  // namespace
}  // namespace quillmet::p2p::v2
