/*
 * Exercises the generic ListStore through PeerStore, ActivityStore and a local FinishedCodec. Each
 * test points QUILLMET_CONFIG_DIR at a fresh nested temp folder, opens stores there and writes raw
 * TOML into their files. It then checks load, save and remove results, error kinds and texts, and
 * log lines. A codec supplies the file name, the root array key, the noun used in count logs,
 * whether to log the load count, an optional file mode, and parse and write for one record.
 * ListStore handles the whole document around them.
 */
#include "settings/list_store.hpp"

#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "logging/log.hpp"
#include "settings/activity_store.hpp"
#include "settings/peer_store.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::settings {
namespace {

using p2p::control::ActivityEvent;
using p2p::control::PeerEntry;
using p2p::control::PeerSource;

// A third record type on the same machinery, standing in for the transfer records.
struct Finished {
  std::string name;
  std::uint64_t bytes = 0;
  bool operator==(const Finished&) const = default;
};

// kFileName and kListKey pick the file and its root array, and kNoun appears in the "Loaded N
// transfers" log line. kMode of nullopt asks for no fixed file mode.
struct FinishedCodec {
  using Record = Finished;
  static constexpr std::string_view kFileName = "transfers.toml";
  static constexpr std::string_view kListKey = "transfers";
  static constexpr std::string_view kNoun = "transfers";
  static constexpr bool kLogLoadCount = true;
  static constexpr std::optional<mode_t> kMode = std::nullopt;
  // Both field reads run before failed() is checked, so one check covers both. An element such as
  // name = 2 fails here, and that fails the whole file.
  static std::expected<Finished, std::string> parse(const toml::node& n) {
    const auto* t = n.as_table();
    if (!t) return std::unexpected("not a table");
    toml_list::FieldReader r;
    Finished f{r.text("name", t->get("name")), r.u64("bytes", t->get("bytes"))};
    if (r.failed()) return std::unexpected(r.error());
    return f;
  }
  static void write(const Finished& f, toml_list::TableWriter& w) {
    w.text("name", f.name);
    w.u64("bytes", f.bytes);
  }
};
using TransferLikeStore = ListStore<FinishedCodec>;

// Writes the bytes verbatim in binary mode and truncates any existing file, so tests can plant
// empty or damaged documents.
void write_file(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
// value() throws when the read fails, which ends the test.
std::string read_file(const std::filesystem::path& p) { return fs::read_text(p).value(); }

// Sets only name, address and added_at; the later tests show a missing added_at fails the file.
PeerEntry peer(std::string name, std::string address, std::uint64_t added_at = 1000) {
  PeerEntry e;
  e.name = std::move(name);
  e.address = std::move(address);
  e.added_at = added_at;
  return e;
}

// Members are initialised in declaration order: tmp first, then dir derived from it, then env
// pointing QUILLMET_CONFIG_DIR at dir before any store opens. dir is two levels deep so tests can
// remove its parent and check that nested creation happens.
class ListStoreTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  std::filesystem::path dir = tmp / "cfg" / "nested";
  test::ScopedEnv env{"QUILLMET_CONFIG_DIR", dir.string()};

  ListStoreTest() { std::filesystem::create_directories(dir); }

  template <class S>
  S open() {
    auto s = S::open();
    EXPECT_TRUE(s) << (s ? "" : s.error().chain());
    return std::move(*s);
  }
  std::filesystem::path file(std::string_view name) const { return dir / name; }
};

TEST_F(ListStoreTest, OpenCreatesTheConfigDirAndReadsNothing) {
  // Removing cfg takes away both levels, so open must create nested directories.
  std::filesystem::remove_all(tmp / "cfg");
  auto store = open<PeerStore>();
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(store.file_path(), dir / "peers.toml");
  EXPECT_EQ(open<ActivityStore>().file_path(), dir / "activity.toml");
  EXPECT_EQ(open<TransferLikeStore>().file_path(), dir / "transfers.toml");
  // Opening fixes the path but neither reads nor creates the data file.
  EXPECT_FALSE(std::filesystem::exists(store.file_path()));
}

TEST_F(ListStoreTest, OpenFailsWhenTheConfigDirCannotBeCreated) {
  std::filesystem::remove_all(tmp / "cfg");
  // A regular file where the cfg directory should be blocks creation, giving a CreateDir error.
  write_file(tmp / "cfg", "a file in the way");
  auto store = PeerStore::open();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(), "Failed to create config directory");
  EXPECT_EQ(store.error().kind, StoreErrorKind::CreateDir);
}

TEST_F(ListStoreTest, MissingFileIsAnEmptyListWithCountLines) {
  // A missing file loads as an empty list without being created, and each of the three stores logs
  // the not-found line once.
  logging::Capture log;
  auto peers = open<PeerStore>().load();
  auto events = open<ActivityStore>().load();
  auto transfers = open<TransferLikeStore>().load();
  ASSERT_TRUE(peers && events && transfers);
  EXPECT_TRUE(peers->empty() && events->empty() && transfers->empty());
  EXPECT_EQ(log.count("TOML file not found at "), 3u);
  EXPECT_TRUE(log.contains(logging::Level::Info, "Loaded 0 activity events from \"" + file("activity.toml").string()));
  EXPECT_TRUE(log.contains(logging::Level::Info, "Loaded 0 transfers from \"" + file("transfers.toml").string()));
  EXPECT_FALSE(std::filesystem::exists(file("peers.toml")));
}

TEST_F(ListStoreTest, DocumentsThatFailToParse) {
  struct Case {
    const char* what;
    std::string peers, events, transfers;
  };
  // Each case gives one document per store, and every one must fail as a Parse error. This
  // includes a zero-byte file, which is not treated like a missing file, and a single bad element,
  // which fails the whole file rather than being skipped.
  const Case cases[] = {
      {"zero bytes", "", "", ""},
      {"list key missing", "other = 1\n", "other = 1\n", "other = 1\n"},
      {"list key twice", "peers = []\npeers = []\n", "events = []\n[[events]]\nid = 1\n",
       "transfers = []\ntransfers = []\n"},
      {"list key not an array", "peers = 3\n", "events = \"x\"\n", "[transfers]\nname = \"a\"\n"},
      {"damaged TOML", "[[peers]\nname = ", "events = [", "transfers = [}"},
      {"one bad element",
       "[[peers]]\nname = \"a\"\naddress = \"192.168.1.5:1\"\nadded_at = 1\n[[peers]]\nname = \"b\"\n",
       "[[events]]\nid = 1\nevent_type = \"x\"\ndescription = \"d\"\ntimestamp = -5\n",
       "[[transfers]]\nname = \"a\"\nbytes = 1\n[[transfers]]\nname = 2\nbytes = 1\n"},
      {"key twice in an element", "[[peers]]\nname = \"a\"\nname = \"b\"\naddress = \"x:1\"\nadded_at = 1\n",
       "[[events]]\nid = 1\nid = 2\nevent_type = \"x\"\ndescription = \"d\"\ntimestamp = 1\n",
       "[[transfers]]\nname = \"a\"\nname = \"a\"\nbytes = 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file("peers.toml"), c.peers);
    write_file(file("activity.toml"), c.events);
    write_file(file("transfers.toml"), c.transfers);
    auto peers = open<PeerStore>().load();
    auto events = open<ActivityStore>().load();
    auto transfers = open<TransferLikeStore>().load();
    // Collects each store's error, or nullptr when a load succeeded, so one loop checks all three.
    // text() is the outer message, and chain() appends the cause after ": ".
    for (const StoreError* e : {peers ? nullptr : &peers.error(), events ? nullptr : &events.error(),
                                transfers ? nullptr : &transfers.error()}) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->kind, StoreErrorKind::Parse);
      EXPECT_EQ(e->text(), "Failed to parse TOML file");
      EXPECT_TRUE(e->chain().starts_with("Failed to parse TOML file: ")) << e->chain();
    }
    // The stores never repair or move a damaged file.
    EXPECT_EQ(read_file(file("peers.toml")), c.peers);
  }
}

TEST_F(ListStoreTest, EmptyArrayAndExtraRootKeys) {
  // An empty root array is a valid empty list, unlike a zero-byte file.
  write_file(file("transfers.toml"), "transfers = []\n");
  auto empty = open<TransferLikeStore>().load();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Unknown root keys, tables and element fields are ignored on load. They disappear on save,
  // because save writes only the list key and the codec's fields.
  write_file(file("transfers.toml"),
             "version = 3\n[meta]\nx = 1\n[[transfers]]\nname = \"a\"\nbytes = 7\nextra = true\n");
  auto store = open<TransferLikeStore>();
  auto loaded = store.load();
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(*loaded, (std::vector<Finished>{{"a", 7}}));
  ASSERT_TRUE(store.save(*loaded));
  auto text = read_file(file("transfers.toml"));
  EXPECT_EQ(text.find("version"), std::string::npos);
  EXPECT_EQ(text.find("meta"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);

  ASSERT_TRUE(store.save({}));
  // An empty list is written as an explicit empty array, so it loads back as empty instead of
  // failing as a document without its key.
  EXPECT_EQ(read_file(file("transfers.toml")), "transfers = []\n");
  EXPECT_TRUE(store.load()->empty());
}

TEST_F(ListStoreTest, UnreadableFileIsAReadError) {
  // A directory at the file path cannot be read as text, giving a Read error rather than Parse.
  std::filesystem::create_directories(file("activity.toml"));
  auto r = open<ActivityStore>().load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to read TOML file");

  // Bytes that are not valid UTF-8, even inside a comment, count as a read failure, not a parse
  // failure.
  write_file(file("peers.toml"), "peers = [] # \xff\xfe\n");
  auto p = open<PeerStore>().load();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "Failed to read TOML file");
}

TEST_F(ListStoreTest, SaveReplacesTheFileWholeAndCreatesItsFolder) {
  // Opening first and removing dir afterwards checks that save re-creates the folder.
  auto store = open<ActivityStore>();
  std::filesystem::remove_all(dir);
  // Quotes, a newline, a tab and a backslash in the description check that escaping survives a
  // round trip; saving the same event twice keeps both copies.
  ActivityEvent e{7, "sync_sent", "Sent \"a\"\n\tb\\c", 1700000000, "desk", "text", 12, std::nullopt, "/tmp/x y"};
  ASSERT_TRUE(store.save({e, e}));
  auto back = store.load();
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, (std::vector<ActivityEvent>{e, e}));
  ASSERT_TRUE(store.save({}));
  EXPECT_TRUE(store.load()->empty());
  // No temporary files stay behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

TEST_F(ListStoreTest, ValuesTooLargeForTomlAreASerializeError) {
  auto store = open<TransferLikeStore>();
  write_file(store.file_path(), "transfers = []\n");
  // 2^63 is beyond TOML's signed 64-bit integer range, so serialization fails before anything is
  // written and the old file stays as it was.
  auto r = store.save({{"a", std::uint64_t{1} << 63}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to serialize TOML");
  EXPECT_EQ(read_file(store.file_path()), "transfers = []\n");
}

// ---- PeerStore ----

TEST_F(ListStoreTest, PeerFileIsOwnerOnly) {
  // The saved peer file's permission bits must be exactly 0600.
  auto store = open<PeerStore>();
  auto e = peer("desk", "192.168.1.5:4433");
  e.auth_code = "secret";
  ASSERT_TRUE(store.save({e}));
  struct stat st{};
  ASSERT_EQ(::stat(store.file_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ListStoreTest, PeerEntryWrittenForm) {
  auto store = open<PeerStore>();
  // full sets every optional field. The expected text fixes the field order, writes node_id as
  // lowercase hex text and source as a lowercase word, puts a blank line between elements, and
  // omits unset optional fields for bare.
  auto full = peer("desk", "iroh://abc?relay=x", 1700000000123);
  full.auth_code = "code";
  full.alternate_addresses = {"192.168.1.5:4433", "[2001:db8::1]:4433"};
  full.node_id = 0xABCDEF0123;
  full.source = PeerSource::Gossip;
  full.peer_relay_url = "https://relay.example/";
  auto bare = peer("lap", "lap.example:4433", 5);
  ASSERT_TRUE(store.save({full, bare}));
  EXPECT_EQ(read_file(store.file_path()),
            "[[peers]]\n"
            "name = \"desk\"\n"
            "address = \"iroh://abc?relay=x\"\n"
            "added_at = 1700000000123\n"
            "auth_code = \"code\"\n"
            "alternate_addresses = [\"192.168.1.5:4433\", \"[2001:db8::1]:4433\"]\n"
            "node_id = \"abcdef0123\"\n"
            "source = \"gossip\"\n"
            "peer_relay_url = \"https://relay.example/\"\n"
            "\n"
            "[[peers]]\n"
            "name = \"lap\"\n"
            "address = \"lap.example:4433\"\n"
            "added_at = 5\n");
  auto back = store.load();
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, (std::vector<PeerEntry>{full, bare}));
}

TEST_F(ListStoreTest, PeerEntryFormsOfEarlierFiles) {
  struct Case {
    const char* what;
    std::string element;  // one entry of the "peers" array, inline
    std::optional<std::uint64_t> node_id;
    PeerSource source;
    std::optional<std::string> auth_code;
  };
  // Older layouts still load. node_id may be an integer or hex text, source may use any letter
  // case, and an empty source falls back to Manual. A positional array holds name, address,
  // added_at, auth code, alternate addresses, node id as hex, source and relay URL; "10" there is
  // hex, giving 16.
  const Case cases[] = {
      {"node id as integer", R"({ name = "a", address = "h.example:1", added_at = 1, node_id = 255 })", 255,
       PeerSource::Manual, std::nullopt},
      {"node id as hex text", R"({ name = "a", address = "h.example:1", added_at = 1, node_id = "FF" })", 255,
       PeerSource::Manual, std::nullopt},
      {"source in capitals", R"({ name = "a", address = "h.example:1", added_at = 1, source = "HUB" })",
       std::nullopt, PeerSource::Hub, std::nullopt},
      {"source manual", R"({ name = "a", address = "h.example:1", added_at = 1, source = "manual" })",
       std::nullopt, PeerSource::Manual, std::nullopt},
      {"source unknown", R"({ name = "a", address = "h.example:1", added_at = 1, source = "" })", std::nullopt,
       PeerSource::Manual, std::nullopt},
      {"array of the first three", R"(["a", "h.example:1", 1])", std::nullopt, PeerSource::Manual, std::nullopt},
      {"array with every value", R"(["a", "h.example:1", 1, "code", ["b.example:2"], "10", "uri", "https://r/"])",
       16, PeerSource::Uri, "code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file("peers.toml"), "peers = [" + c.element + "]\n");
    auto loaded = open<PeerStore>().load();
    ASSERT_TRUE(loaded) << loaded.error().chain();
    ASSERT_EQ(loaded->size(), 1u);
    const auto& e = loaded->front();
    EXPECT_EQ(e.name, "a");
    EXPECT_EQ(e.address, "h.example:1");
    EXPECT_EQ(e.added_at, 1u);
    EXPECT_EQ(e.node_id, c.node_id);
    EXPECT_EQ(e.source, c.source);
    EXPECT_EQ(e.auth_code, c.auth_code);
  }
}

TEST_F(ListStoreTest, PeerEntriesThatFailTheWholeFile) {
  // Each malformed element fails the whole load: a missing or negative required number, a non-text
  // source, a negative or 0x-prefixed node id, a non-text alternate address, a positional array
  // with fewer than three or more than eight values, or a bare string.
  const char* cases[] = {
      R"({ name = "a", address = "h.example:1" })",                                   // added_at missing
      R"({ name = "a", address = "h.example:1", added_at = -1 })",                    // negative
      R"({ name = "a", address = "h.example:1", added_at = 1, source = 1 })",         // source not text
      R"({ name = "a", address = "h.example:1", added_at = 1, node_id = -3 })",       // negative node id
      R"({ name = "a", address = "h.example:1", added_at = 1, node_id = "0x1f" })",   // prefix
      R"({ name = "a", address = "h.example:1", added_at = 1, alternate_addresses = ["x", 1] })",
      R"(["a", "h.example:1"])",                                                     // too short
      R"(["a", "h.example:1", 1, "c", [], "1", "hub", "r", "extra"])",               // too long
      R"("just text")",
  };
  for (const char* c : cases) {
    write_file(file("peers.toml"), std::string("peers = [") + c + "]\n");
    auto loaded = open<PeerStore>().load();
    ASSERT_FALSE(loaded) << c;
    EXPECT_EQ(loaded.error().text(), "Failed to parse TOML file") << c;
  }
}

TEST_F(ListStoreTest, PeerLoadDropsAddressesThatMayNotBeStored) {
  write_file(file("peers.toml"),
             "[[peers]]\nname = \"self\"\naddress = \"127.0.0.1:4433\"\nadded_at = 1\n"
             "[[peers]]\nname = \"desk\"\naddress = \"iroh://anything goes\"\nadded_at = 2\n"
             "[[peers]]\nname = \"net\"\naddress = \"192.168.1.0:4433\"\nadded_at = 3\n"
             "[[peers]]\nname = \"lap\"\naddress = \"192.168.1.5:4433\"\nadded_at = 4\n");
  logging::Capture log;
  auto loaded = open<PeerStore>().load();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].name, "desk");
  EXPECT_EQ((*loaded)[1].name, "lap");
  EXPECT_TRUE(log.contains(logging::Level::Warn,
                           "PeerStore.load: dropping invalid peer entry name=self address=127.0.0.1:4433 (legacy mDNS "
                           "self-discovery pollution)"));
  EXPECT_TRUE(log.contains(logging::Level::Warn, "dropping invalid peer entry name=net address=192.168.1.0:4433"));
  EXPECT_TRUE(log.contains(logging::Level::Info,
                           "Loaded 2 peers from \"" + file("peers.toml").string() + "\" (dropped 2 invalid)"));
  // The load alone never rewrites the file.
  EXPECT_NE(read_file(file("peers.toml")).find("127.0.0.1"), std::string::npos);
}

TEST_F(ListStoreTest, PeerSaveDropsRepeatedAddressTexts) {
  auto store = open<PeerStore>();
  // Duplicates are matched on exact address text: the first h.example:1 is kept and the later one
  // is dropped. A letter-case change or a leading space counts as a distinct address, and the
  // caller's vector keeps all four entries.
  std::vector<PeerEntry> given = {peer("first", "h.example:1"), peer("second", "h.example:1"),
                                  peer("upper", "H.example:1"), peer("spaced", " h.example:1")};
  logging::Capture log;
  ASSERT_TRUE(store.save(given));
  EXPECT_EQ(given.size(), 4u);
  EXPECT_TRUE(log.contains(logging::Level::Warn, "PeerStore.save: dropping duplicate peer entry name=second "
                                                 "address=h.example:1"));
  EXPECT_TRUE(log.contains("Saved 3 peers to"));
  auto back = store.load();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0].name, "first");
  EXPECT_EQ((*back)[1].name, "upper");
  EXPECT_EQ((*back)[2].name, "spaced");
}

TEST_F(ListStoreTest, PeerRemoveMatchesTheExactText) {
  auto store = open<PeerStore>();
  write_file(store.file_path(),
             "[[peers]]\nname = \"self\"\naddress = \"127.0.0.1:4433\"\nadded_at = 1\n"
             "[[peers]]\nname = \"a\"\naddress = \"a.example:1\"\nadded_at = 2\n"
             "[[peers]]\nname = \"b\"\naddress = \"b.example:1\"\nadded_at = 3\n");
  auto before = read_file(store.file_path());
  // Matching is exact, so a case change or a trailing space finds nothing and returns false
  // without rewriting the file.
  for (const char* absent : {"c.example:1", "A.example:1", "a.example:1 "}) {
    auto r = store.remove(absent);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << absent;
  }
  EXPECT_EQ(read_file(store.file_path()), before);

  // A real removal rewrites the file from the filtered load, so the loopback entry disappears too.
  auto r = store.remove("a.example:1");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  auto after = read_file(store.file_path());
  EXPECT_EQ(after.find("a.example"), std::string::npos);
  EXPECT_EQ(after.find("127.0.0.1"), std::string::npos);
  EXPECT_NE(after.find("b.example"), std::string::npos);

  write_file(store.file_path(), "peers = [");
  // A damaged file makes remove return an error rather than false.
  EXPECT_FALSE(store.remove("b.example:1"));
}

}  // namespace
}  // namespace quillmet::settings
