/*
 * Tests the peer persistence layer over peers.toml: the rule order for choosing between
 * duplicates, parsing of peer sources, and de-duplication on load. They also cover the merge rules
 * of a save, refusal to overwrite damaged files, removal by address or node id, node id, alternate
 * and address updates, and concurrent saves. The fixture makes a cfg directory under a temporary
 * root, points QUILLMET_CONFIG_DIR at it and installs a manual clock, so saves without added_at
 * get kNow. The helpers stored() and on_disk() go through PeerStore directly, so the tests can
 * plant files and check results independently of the functions under test.
 */
#include "p2p/control/persistence.hpp"

#include <fstream>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "logging/log.hpp"
#include "settings/peer_store.hpp"
#include "support/clock.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::p2p::control::persistence {
namespace {

// A save that supplies no added_at for a new entry stamps it with this clock value.
constexpr std::uint64_t kNow = 1'767'225'600'000;  // the manual clock's start

// Builds an entry with added_at 1000, no node id and the Manual source unless told otherwise.
PeerEntry peer(std::string name, std::string address, std::uint64_t added_at = 1000,
               std::optional<std::uint64_t> node_id = std::nullopt, PeerSource source = PeerSource::Manual) {
  PeerEntry e;
  e.name = std::move(name);
  e.address = std::move(address);
  e.added_at = added_at;
  e.node_id = node_id;
  e.source = source;
  return e;
}

// Writes raw bytes and skips the store, so tests can plant damaged or legacy text that a save
// would never produce.
void write_file(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
// value() throws when the file cannot be read, which makes the test fail instead of comparing
// against an empty string.
std::string read_file(const std::filesystem::path& p) { return fs::read_text(p).value(); }

class PersistenceTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  std::filesystem::path dir = tmp / "cfg";
  test::ScopedEnv env{"QUILLMET_CONFIG_DIR", dir.string()};
  test::ScopedManualClock clock;
  std::filesystem::path file = dir / "peers.toml";

  // Runs after every member is initialised, so the directory exists before any store is opened
  // against it.
  PersistenceTest() { std::filesystem::create_directories(dir); }

  // Opens a new store on each call, so the store resolves whatever QUILLMET_CONFIG_DIR holds at
  // that moment.
  quillmet::settings::PeerStore store() { return quillmet::settings::PeerStore::open().value(); }
  void stored(const std::vector<PeerEntry>& entries) { ASSERT_TRUE(store().save(entries)); }
  std::vector<PeerEntry> on_disk() { return store().load().value(); }
};

// ---- pick_better_entry ----

TEST(PickBetterEntry, RulesInOrder) {
  struct Case {
    const char* what;
    PeerEntry kept, candidate;
    bool candidate_wins;
  };
  // pick_better_entry returns true when the candidate should replace the kept entry. The rules
  // apply in order: having a node id, then a proper name over a placeholder, then the longer
  // address, then the later added_at. An exact tie keeps the kept entry. As these cases show,
  // "node_1" and "node-x" count as placeholders and an empty name counts as no proper name.
  const Case cases[] = {
      {"node id beats everything", peer("desk", "iroh://longer-address", 9), peer("node_1", "iroh://a", 1, 5), true},
      {"kept node id stays", peer("node_1", "iroh://a", 1, 5), peer("desk", "iroh://longer", 9), false},
      {"proper name beats placeholder", peer("node-x", "iroh://longer-address", 9), peer("desk", "iroh://a", 1),
       true},
      {"empty name is no proper name", peer("desk", "iroh://a", 1), peer("", "iroh://longer-address", 9), false},
      {"longer address wins", peer("a", "iroh://k?x", 9), peer("b", "iroh://k?xyz", 1), true},
      {"shorter address loses", peer("a", "iroh://k?xyz", 1), peer("b", "iroh://k?x", 9), false},
      {"later added_at wins a tie", peer("a", "iroh://k?x", 1), peer("b", "iroh://k?y", 2), true},
      {"equal times keep the kept", peer("a", "iroh://k?x", 2), peer("b", "iroh://k?y", 2), false},
      {"earlier candidate loses", peer("a", "iroh://k?x", 2), peer("b", "iroh://k?y", 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_better_entry(c.kept, c.candidate), c.candidate_wins) << c.what;
}

// Names match regardless of letter case ("Gossip", "URI", "hub") but are not trimmed. An absent,
// empty or unknown name, such as " hub", falls back to Manual.
TEST(PeerSource, ParseTable) {
  EXPECT_EQ(parse_peer_source(std::nullopt), PeerSource::Manual);
  EXPECT_EQ(parse_peer_source("Gossip"), PeerSource::Gossip);
  EXPECT_EQ(parse_peer_source("URI"), PeerSource::Uri);
  EXPECT_EQ(parse_peer_source("hub"), PeerSource::Hub);
  EXPECT_EQ(parse_peer_source("manual"), PeerSource::Manual);
  EXPECT_EQ(parse_peer_source(" hub"), PeerSource::Manual);
  EXPECT_EQ(parse_peer_source(""), PeerSource::Manual);
}

// ---- load with de-duplication ----

TEST_F(PersistenceTest, SameNodeIdKeepsTheProperlyNamedEntry) {
  // The first two entries share node id 0xab12. "Desk" beats the placeholder "node_ab12" even
  // though the placeholder has the later added_at, and "lap" has no rival.
  stored({peer("node_ab12", "192.168.1.5:4433", 5, 0xab12), peer("Desk", "192.168.1.6:4433", 1, 0xab12),
          peer("lap", "lap.example:1", 1)});
  logging::Capture log;
  auto peers = load_persisted_peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].name, "Desk");
  EXPECT_EQ(peers[1].name, "lap");
  // The loser is dropped, one removal is logged, and the de-duplicated list is written back, so
  // the disk matches the result.
  EXPECT_TRUE(log.contains(logging::Level::Info, "Deduplicated peers.toml: removed 1 duplicate entries"));
  EXPECT_EQ(on_disk(), peers);
}

TEST_F(PersistenceTest, EndpointKeysTakePartOnlyForIrohAddresses) {
  struct Case {
    const char* what;
    std::vector<PeerEntry> file;
    std::vector<std::string> survivors;  // names, in file order
  };
  const Case cases[] = {
      {"longer text after ? survives", {peer("a", "iroh://KEY?relay=x", 1), peer("b", "iroh://key?relay=xyz", 1)},
       {"b"}},
      {"equal lengths: later added_at", {peer("a", "iroh://key?r=2", 7), peer("b", "iroh://key?r=1", 3)}, {"a"}},
      {"host and port differing in case stay", {peer("a", "Desk.example:1", 1), peer("b", "desk.example:1", 1)},
       {"a", "b"}},
      // A loses its key to B; C carries A's node id and is not compared with the dropped A.
      {"a dropped holder is not compared again",
       {peer("a", "iroh://k", 1, 1), peer("b", "iroh://k?x", 1, 2), peer("c", "iroh://other", 1, 1)},
       {"b", "c"}},
      {"no duplicates", {peer("a", "iroh://k1", 1, 1), peer("b", "iroh://k2", 1, 2)}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the file through the store, so cases do not see each other's entries.
    stored(c.file);
    auto before = read_file(file);
    std::vector<std::string> names;
    for (const auto& e : load_persisted_peers()) names.push_back(e.name);
    EXPECT_EQ(names, c.survivors);
    // When nothing was removed, the file must not have been rewritten.
    if (names.size() == c.file.size()) EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(on_disk().size(), c.survivors.size());
  }
}

TEST_F(PersistenceTest, UnreadableFileLoadsEmptyAndIsLeftAlone) {
  // An unclosed table header fails the TOML parse. The load yields nothing and leaves the bytes as
  // they were.
  write_file(file, "[[peers]\n");
  EXPECT_TRUE(load_persisted_peers().empty());
  EXPECT_EQ(read_file(file), "[[peers]\n");
  // The text is valid TOML, but a numeric source makes the entry unreadable, so the load is empty
  // here too.
  write_file(file, "[[peers]]\nname = \"a\"\naddress = \"a.example:1\"\nadded_at = 1\nsource = 3\n");
  EXPECT_TRUE(load_persisted_peers().empty());
}

// ---- persist_peer_save ----

struct SaveCall {
  // Mirrors the arguments of persist_peer_save. An absent optional means the stored value is kept,
  // or the clock or default is used for a new entry.
  std::string name, address;
  std::optional<std::string> auth_code = std::nullopt;
  std::optional<std::uint64_t> added_at = std::nullopt, node_id = std::nullopt;
  PeerSource source = PeerSource::Manual;
};

TEST_F(PersistenceTest, SaveMergeRules) {
  // Copies the entry, applies the change and returns the copy, so each expected value is spelled
  // as a difference from a base entry.
  auto with = [](PeerEntry e, auto&& change) {
    change(e);
    return e;
  };
  // A stored Manual entry with node id 7, an auth code, alternates and a relay URL. Several cases
  // check which of these fields a save keeps.
  auto manual = with(peer("Desk", "iroh://key?relay=abc", 500, 7), [](PeerEntry& e) {
    e.auth_code = "old";
    e.alternate_addresses = {"192.168.1.5:1"};
    e.peer_relay_url = "https://r/";
  });
  struct Case {
    const char* what;
    std::vector<PeerEntry> file;
    SaveCall call;
    std::vector<PeerEntry> expected;
  };
  // A save finds its entry by address key first, then by node id, and otherwise appends with
  // added_at kNow. A placeholder name never replaces a proper one. A Gossip save moves the address
  // off a non-Gossip entry only when the new address is strictly longer: "relay=xyz" is no longer
  // than "relay=abc", so the entry stays as it was. Manual and Uri sources are never changed. Hub
  // survives a Gossip save, Uri replaces Hub, and Hub replaces Gossip.
  const Case cases[] = {
      {"new peer without added_at gets now", {}, {"lap", "lap.example:1", "c", std::nullopt, 9, PeerSource::Uri},
       {with(peer("lap", "lap.example:1", kNow, 9, PeerSource::Uri), [](PeerEntry& e) { e.auth_code = "c"; })}},
      {"new peer with added_at", {}, {"lap", "lap.example:1", std::nullopt, 42}, {peer("lap", "lap.example:1", 42)}},
      {"placeholder name keeps the proper name; the rest applies",
       {manual},
       {"node_77", "iroh://KEY?relay=abcdef", "new", 900, 8, PeerSource::Manual},
       {with(manual, [](PeerEntry& e) {
         e.address = "iroh://KEY?relay=abcdef";
         e.auth_code = "new";
         e.added_at = 900;
         e.node_id = 8;
       })}},
      {"proper name replaces placeholder", {peer("node_1", "a.example:1")}, {"Desk", "a.example:1"},
       {peer("Desk", "a.example:1")}},
      {"absent values keep stored ones", {manual}, {"Desk2", "iroh://key"},
       {with(manual, [](PeerEntry& e) {
         e.name = "Desk2";
         e.address = "iroh://key";
       })}},
      {"gossip no longer than a manual entry keeps address and source", {manual},
       {"Desk", "iroh://key?relay=xyz", std::nullopt, std::nullopt, std::nullopt, PeerSource::Gossip}, {manual}},
      {"gossip longer than a manual entry moves the address", {manual},
       {"Desk", "iroh://key?relay=abcdefgh", std::nullopt, std::nullopt, std::nullopt, PeerSource::Gossip},
       {with(manual, [](PeerEntry& e) { e.address = "iroh://key?relay=abcdefgh"; })}},
      {"gossip over gossip moves the address", {peer("g", "iroh://key?relay=long", 1, std::nullopt, PeerSource::Gossip)},
       {"g", "iroh://key", std::nullopt, std::nullopt, std::nullopt, PeerSource::Gossip},
       {peer("g", "iroh://key", 1, std::nullopt, PeerSource::Gossip)}},
      {"hub saved from gossip stays hub", {peer("h", "iroh://key", 1, std::nullopt, PeerSource::Hub)},
       {"h", "iroh://key?r=1", std::nullopt, std::nullopt, std::nullopt, PeerSource::Gossip},
       {peer("h", "iroh://key?r=1", 1, std::nullopt, PeerSource::Hub)}},
      {"hub saved from uri becomes uri", {peer("h", "iroh://key", 1, std::nullopt, PeerSource::Hub)},
       {"h", "iroh://key", std::nullopt, std::nullopt, std::nullopt, PeerSource::Uri},
       {peer("h", "iroh://key", 1, std::nullopt, PeerSource::Uri)}},
      {"gossip saved from hub becomes hub", {peer("g", "iroh://key", 1, std::nullopt, PeerSource::Gossip)},
       {"g", "iroh://key", std::nullopt, std::nullopt, std::nullopt, PeerSource::Hub},
       {peer("g", "iroh://key", 1, std::nullopt, PeerSource::Hub)}},
      {"uri stays uri", {peer("u", "iroh://key", 1, std::nullopt, PeerSource::Uri)},
       {"u", "iroh://key", std::nullopt, std::nullopt, std::nullopt, PeerSource::Hub},
       {peer("u", "iroh://key", 1, std::nullopt, PeerSource::Uri)}},
      {"manual stays manual", {peer("m", "a.example:1")},
       {"m", "a.example:1", std::nullopt, std::nullopt, std::nullopt, PeerSource::Hub}, {peer("m", "a.example:1")}},
      {"found by node id when no key matches", {peer("Desk", "192.168.1.5:1", 1, 5), peer("lap", "lap.example:1")},
       {"Desk", "192.168.1.9:1", std::nullopt, std::nullopt, 5},
       {peer("Desk", "192.168.1.9:1", 1, 5), peer("lap", "lap.example:1")}},
      {"key match comes before node id", {peer("a", "a.example:1", 1, 5), peer("b", "b.example:1", 1)},
       {"b2", "B.example:1", std::nullopt, std::nullopt, 5},
       {peer("a", "a.example:1", 1, 5), peer("b2", "B.example:1", 1, 5)}},
      {"unknown node id appends", {peer("a", "a.example:1", 1, 5)},
       {"b", "b.example:1", std::nullopt, std::nullopt, 6},
       {peer("a", "a.example:1", 1, 5), peer("b", "b.example:1", kNow, 6)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no file. The store is written only when the case has entries, so the
    // first two cases also cover creating the file.
    std::filesystem::remove(file);
    if (!c.file.empty()) stored(c.file);
    // The stored auth string is lent as a string_view, which stays valid because c outlives the
    // call.
    auto r = persist_peer_save(c.call.name, c.call.address,
                               c.call.auth_code ? std::optional<std::string_view>(*c.call.auth_code) : std::nullopt,
                               c.call.added_at, c.call.node_id, c.call.source);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(on_disk(), c.expected);
  }
}

TEST_F(PersistenceTest, SaveWritesAnOwnerOnlyFile) {
  ASSERT_TRUE(persist_peer_save("desk", "desk.example:1", "secret", std::nullopt, std::nullopt, PeerSource::Manual));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // A new file written by a save has only owner read and write permission.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PersistenceTest, SaveRefusesToOverwriteADamagedFile) {
  // The second [[peers]] table has no address and a numeric source, so the whole file fails to
  // parse.
  const std::string damaged =
      "[[peers]]\nname = \"a\"\naddress = \"a.example:1\"\nadded_at = 1\n[[peers]]\nname = \"b\"\nsource = 2\n";
  write_file(file, damaged);
  auto r = persist_peer_save("new", "new.example:1", std::nullopt, std::nullopt, std::nullopt, PeerSource::Manual);
  // The save refuses, rather than rewriting the file with only the peers it could read, and the
  // damaged bytes stay on disk.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to persist peer to disk: Failed to parse TOML file: ")) << r.error();
  EXPECT_EQ(read_file(file), damaged);

  std::filesystem::remove(file);
  // With a directory at the file's path, the read itself fails before any parsing, giving a
  // different message.
  std::filesystem::create_directory(file);
  r = persist_peer_save("new", "new.example:1", std::nullopt, std::nullopt, std::nullopt, PeerSource::Manual);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to persist peer to disk: Failed to read TOML file")) << r.error();
}

TEST_F(PersistenceTest, StoreThatCannotBeOpened) {
  // A regular file where a directory is expected makes creating the config directory fail.
  write_file(tmp / "blocker", "x");
  test::ScopedEnv blocked{"QUILLMET_CONFIG_DIR", (tmp / "blocker" / "cfg").string()};
  auto r = persist_peer_save("a", "a.example:1", std::nullopt, std::nullopt, std::nullopt, PeerSource::Manual);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create peer store: Failed to create config directory");
  // Every entry point reports the same store-open error in its own way: the same error text, false
  // from removal, an empty load, and only a warning for the node id, which returns nothing.
  EXPECT_EQ(persist_peer_alternates("a.example:1", {}).error(), r.error());
  EXPECT_EQ(persist_peer_migrate_address("a", "b").error(), r.error());
  EXPECT_FALSE(persist_peer_remove_with_node_id("a.example:1", 1));
  EXPECT_TRUE(load_persisted_peers().empty());
  logging::Capture log;
  persist_peer_node_id({"a.example:1"}, 1);
  EXPECT_TRUE(log.contains(logging::Level::Warn,
                           "Failed to create peer store for node_id persist: Failed to create config directory"));
}

// ---- removal ----

TEST_F(PersistenceTest, RemoveByAddressThenByNodeId) {
  struct Case {
    const char* what;
    std::string address;
    std::optional<std::uint64_t> node_id;
    bool removed;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      // The rewrite also drops "c", whose address text repeats "b"'s.
      {"exact address", "a.example:1", std::nullopt, true, {"b"}},
      {"letter case differs, no node id", "A.example:1", std::nullopt, false, {"a", "b", "c"}},
      {"unknown address, unknown node id", "x.example:1", 99, false, {"a", "b", "c"}},
      // The holder of the node id goes, with every entry whose address is the same text.
      {"unknown address, stored node id", "x.example:1", 7, true, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case rebuilds the same starting file: "a", and "b" with node id 7.
    stored({peer("a", "a.example:1"), peer("b", "b.example:1", 1, 7)});
    // A second "b.example:1" can only come from an older file: the store's own save drops it.
    auto text = read_file(file) + "\n[[peers]]\nname = \"c\"\naddress = \"b.example:1\"\nadded_at = 2\n";
    write_file(file, text);
    auto before = read_file(file);
    // Tries the exact address first and the node id only if no address matches. The result says
    // whether anything was removed.
    EXPECT_EQ(persist_peer_remove_with_node_id(c.address, c.node_id), c.removed);
    std::vector<std::string> names;
    for (const auto& e : store().load().value()) names.push_back(e.name);
    EXPECT_EQ(names, c.left);
    // A call that removes nothing leaves the file untouched, legacy duplicate included.
    if (!c.removed) EXPECT_EQ(read_file(file), before);
  }
  stored({peer("a", "a.example:1")});
  EXPECT_TRUE(persist_peer_remove("a.example:1"));
  // The second removal finds nothing, because the first one already rewrote the file without the
  // entry.
  EXPECT_FALSE(persist_peer_remove("a.example:1"));
}

TEST_F(PersistenceTest, RemoveOfADamagedFileWarns) {
  // An unterminated array cannot be parsed. Removal logs a warning, returns false and keeps the
  // file.
  write_file(file, "peers = [");
  logging::Capture log;
  EXPECT_FALSE(persist_peer_remove("a.example:1"));
  EXPECT_TRUE(log.contains(logging::Level::Warn, "Failed to remove peer from disk: Failed to parse TOML file"));
  EXPECT_EQ(read_file(file), "peers = [");
}

// ---- node id, alternates, migration ----

TEST_F(PersistenceTest, NodeIdGoesToTheFirstAddressThatIsStored) {
  stored({peer("a", "a.example:1"), peer("b", "b.example:1")});
  // Addresses are tried in the given order. "x" is unknown and "b" is the first one stored, so "b"
  // gets the id and "a" stays untouched.
  persist_peer_node_id({"x.example:1", "b.example:1", "a.example:1"}, 0xbeef);
  auto peers = on_disk();
  EXPECT_EQ(peers[0].node_id, std::nullopt);
  EXPECT_EQ(peers[1].node_id, 0xbeefu);
  // The node id is stored as hex text.
  EXPECT_NE(read_file(file).find("node_id = \"beef\""), std::string::npos);

  auto before = read_file(file);
  logging::Capture log;
  // Host:port lookup is exact, so "B.example:1" misses. A debug line lists the addresses under the
  // store's log target, and the file is not rewritten.
  persist_peer_node_id({"x.example:1", "B.example:1"}, 1);
  EXPECT_TRUE(log.contains(logging::Level::Debug,
                           "No peer found for addresses [\"x.example:1\", \"B.example:1\"], skipping node_id persist"));
  auto lines = log.lines();
  auto line = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.message.starts_with("No peer"); });
  ASSERT_NE(line, lines.end());
  EXPECT_EQ(line->target, "quillmet::settings::store");
  EXPECT_EQ(read_file(file), before);

  // "peers = 1" is valid TOML but not a peer list, and it is reported as a parse failure through a
  // warning.
  write_file(file, "peers = 1\n");
  persist_peer_node_id({"a.example:1"}, 1);
  EXPECT_TRUE(log.contains(logging::Level::Warn, "Failed to persist node_id to disk: Failed to parse TOML file"));
}

TEST_F(PersistenceTest, AlternatesReplaceTheListAndAnEmptyListDropsTheKey) {
  stored({peer("a", "a.example:1")});
  // The given list replaces the stored one in the same order. It is not merged.
  ASSERT_TRUE(persist_peer_alternates("a.example:1", {"192.168.1.5:1", "10.0.0.5:1"}));
  EXPECT_EQ(on_disk()[0].alternate_addresses, (std::vector<std::string>{"192.168.1.5:1", "10.0.0.5:1"}));
  ASSERT_TRUE(persist_peer_alternates("a.example:1", {}));
  // An empty list removes the key from the file instead of writing an empty array.
  EXPECT_EQ(read_file(file).find("alternate_addresses"), std::string::npos);

  auto before = read_file(file);
  // An address that matches no entry still succeeds and rewrites nothing.
  ASSERT_TRUE(persist_peer_alternates("A.example:1", {"x.example:1"}));
  EXPECT_EQ(read_file(file), before);

  write_file(file, "peers = [");
  auto r = persist_peer_alternates("a.example:1", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to persist alternates: Failed to parse TOML file: ")) << r.error();
}

// The migration reports Ok(false) when no entry matches the old address exactly, and Ok(true)
// after moving it. Only the address changes: the node id and relay URL go along.
TEST_F(PersistenceTest, MigrateMovesOnlyAnExactMatch) {
  auto e = peer("a", "a.example:1", 1, 3);
  e.peer_relay_url = "https://r/";
  stored({e});
  auto before = read_file(file);
  auto none = persist_peer_migrate_address("A.example:1", "b.example:1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(read_file(file), before);

  auto moved = persist_peer_migrate_address("a.example:1", "b.example:1");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  e.address = "b.example:1";
  EXPECT_EQ(on_disk(), std::vector<PeerEntry>{e});

  write_file(file, "peers = [");
  auto r = persist_peer_migrate_address("b.example:1", "c.example:1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to migrate peer address: Failed to parse TOML file: ")) << r.error();
}

TEST_F(PersistenceTest, ConcurrentSavesKeepEveryPeer) {
  // 4 threads each save 10 distinct addresses under the same name. A save lost between concurrent
  // read-modify-write cycles would leave fewer than 40 entries.
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        auto addr = "h" + std::to_string(t) + "-" + std::to_string(i) + ".example:1";
        // ASSERT_TRUE inside the lambda returns only from that lambda, so a failed save stops that
        // thread's loop, not the test.
        ASSERT_TRUE(persist_peer_save("p", addr, std::nullopt, 1, std::nullopt, PeerSource::Manual));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(on_disk().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace quillmet::p2p::control::persistence
