/*
 * Tests the activity log: each recording gets the next id and the program clock's time, the
 * in-memory list keeps the hundred newest events newest first, and each recording mirrors that
 * list to activity.toml in the config directory. Restore reads that file back, and events also
 * render as JSON. The fixture points the config directory at a fresh temp folder through the
 * environment and resets the shared list and id counter before and after each test. on_disk reads
 * the file back through the settings store, so tests can compare what was persisted with what
 * get_activity_events returns.
 */
#include "p2p/control/activity.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "logging/log.hpp"
#include "settings/activity_store.hpp"
#include "support/clock.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::p2p::control::activity {
namespace {

constexpr std::uint64_t kNowSecs = 1'767'225'600;  // the manual clock's start

// Writes the text byte for byte and replaces any existing file; used to plant hand-made activity
// files before a restore.
void write_file(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
// The .value() call makes the test throw if the file cannot be read.
std::string read_file(const std::filesystem::path& p) { return fs::read_text(p).value(); }

// Builds a TOML activity file of n events written from id n down to 1, the same newest-first order
// the log keeps. For example, n = 3 gives ids 3, 2, 1, each with timestamp 5 and peer p, and n = 0
// gives an empty string.
std::string events_file(std::size_t n) {
  std::string text;
  for (std::size_t i = n; i >= 1; --i) {
    text += "[[events]]\nid = " + std::to_string(i) +
            "\nevent_type = \"sync_sent\"\ndescription = \"d\"\ntimestamp = 5\npeer_name = \"p\"\n";
  }
  return text;
}

class ActivityTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  std::filesystem::path dir = tmp / "cfg";
  // Declared after dir because members are built in declaration order, so dir already holds its
  // path when the variable is set.
  test::ScopedEnv env{"QUILLMET_CONFIG_DIR", dir.string()};
  // Freezes the program clock, so every recorded timestamp equals kNowSecs unless a test advances
  // it.
  test::ScopedManualClock clock;
  std::filesystem::path file = dir / "activity.toml";

  // reset_for_test clears the process-wide event list and id counter. Calling it in both the
  // constructor and the destructor keeps one test's events out of the next, even after a failed
  // assertion ends a test early.
  ActivityTest() { reset_for_test(); }
  ~ActivityTest() override { reset_for_test(); }

  // Reads the events back from the file through the settings store; .value() throws if the store
  // cannot be opened or the file cannot be loaded.
  std::vector<ActivityEvent> on_disk() { return quillmet::settings::ActivityStore::open().value().load().value(); }
};

TEST_F(ActivityTest, KindsHaveTheirStoredTexts) {
  EXPECT_EQ(activity_event_type_text(ActivityEventType::PeerRemoved), "peer_removed");
  EXPECT_EQ(activity_event_type_text(ActivityEventType::SyncQueued), "sync_queued");
  EXPECT_EQ(activity_event_type_text(ActivityEventType::PeerAdded), "peer_added");
  EXPECT_EQ(activity_event_type_text(ActivityEventType::HubDnsDegraded), "hub_dns_degraded");
  EXPECT_EQ(activity_event_type_text(ActivityEventType::PeerRejoinedAfterRemoval), "peer_rejoined_after_removal");
  // Pins the numeric value of PeerRejoinedAfterRemoval, so inserting or reordering kinds ahead of
  // it makes this check fail.
  EXPECT_EQ(static_cast<int>(ActivityEventType::PeerRejoinedAfterRemoval), 24);
}

TEST_F(ActivityTest, RecordingFillsTheEventAndWritesTheFile) {
  // The first event after a reset gets id 1. Its timestamp comes from the manual clock, not from
  // any argument.
  add_activity_event_with_path(ActivityEventType::FileReceived, "Received a.txt", "desk", "file", 12, "oops",
                               "/tmp/a.txt");
  auto events = get_activity_events();
  ASSERT_EQ(events.size(), 1u);
  // Field order is id, event_type, description, timestamp, peer_name, content_type, size_bytes,
  // error_message, file_path.
  ActivityEvent expected{1, "file_received", "Received a.txt", kNowSecs, "desk", "file", 12, "oops", "/tmp/a.txt"};
  EXPECT_EQ(events[0], expected);
  EXPECT_EQ(on_disk(), events);
  // With every optional field set, the expected JSON fixes both the key names and their order.
  EXPECT_EQ(to_json(events[0]).dump(),
            R"({"id":1,"event_type":"file_received","description":"Received a.txt","timestamp":1767225600,)"
            R"("peer_name":"desk","content_type":"file","size_bytes":12,"error_message":"oops","file_path":"/tmp/a.txt"})");
}

TEST_F(ActivityTest, MissingNameIsUnknownAndAbsentFieldsAreLeftOut) {
  // With no peer name the event stores "unknown". Unset optional fields are left out of both the
  // TOML file and the JSON, rather than written as empty values.
  add_activity_event(ActivityEventType::HubConnected, "Connected to hub", std::nullopt);
  auto e = get_activity_events().at(0);
  EXPECT_EQ(e.peer_name, "unknown");
  auto text = read_file(file);
  EXPECT_NE(text.find("peer_name = \"unknown\""), std::string::npos);
  for (const char* key : {"content_type", "size_bytes", "error_message", "file_path"}) {
    // Searching the whole file text for each key works here because no other key or value of this
    // event contains these words.
    EXPECT_EQ(text.find(key), std::string::npos) << key;
    EXPECT_FALSE(to_json(e).contains(key)) << key;
  }
  EXPECT_EQ(to_json(e)["peer_name"], "unknown");
}

TEST_F(ActivityTest, PeerAddedDescription) {
  // The description is built as "Added peer <name> (<addr>)", and the name also becomes the
  // event's peer name.
  log_peer_added("Desk", "192.168.1.5:4433");
  auto e = get_activity_events().at(0);
  EXPECT_EQ(e.event_type, "peer_added");
  EXPECT_EQ(e.description, "Added peer Desk (192.168.1.5:4433)");
  EXPECT_EQ(e.peer_name, "Desk");
}

TEST_F(ActivityTest, TheListKeepsTheHundredNewest) {
  // 101 recordings: the oldest one (id 1) is dropped, so the list runs from 101 down to 2 and the
  // file holds exactly that trimmed list. One more recording then drops id 2 and keeps the size at
  // 100.
  for (int i = 1; i <= 101; ++i) add_activity_event(ActivityEventType::SyncSent, "e" + std::to_string(i), "p");
  auto events = get_activity_events();
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(events.front().id, 101u);
  EXPECT_EQ(events.back().id, 2u);
  EXPECT_EQ(on_disk(), events);
  add_activity_event(ActivityEventType::SyncSent, "next", "p");
  EXPECT_EQ(get_activity_events().front().id, 102u);
  EXPECT_EQ(get_activity_events().size(), 100u);
}

TEST_F(ActivityTest, IdsContinueAcrossARestart) {
  for (int i = 0; i < 3; ++i) add_activity_event(ActivityEventType::SyncSent, "before", "p");
  // The in-memory list and counter are cleared, but the file written by the three recordings stays
  // on disk.
  reset_for_test();  // a new process
  EXPECT_TRUE(get_activity_events().empty());
  logging::Capture log;
  // Loads the three events from the file and logs how many were restored. The next id continues
  // after the restored ids, so the new event is 4 and the file grows to four entries.
  init_activity_from_disk();
  EXPECT_TRUE(log.contains(logging::Level::Info, "Restored 3 activity events from disk"));
  auto restored = get_activity_events();
  ASSERT_EQ(restored.size(), 3u);
  EXPECT_EQ(restored.front().id, 3u);
  add_activity_event(ActivityEventType::SyncReceived, "after", "p");
  EXPECT_EQ(get_activity_events().front().id, 4u);
  EXPECT_EQ(on_disk().size(), 4u);
}

TEST_F(ActivityTest, RestoreTakesAnOversizedFileWholeAndTheNextRecordingCuts) {
  std::filesystem::create_directories(dir);
  // A hand-written file of 150 events is loaded whole, with no trimming. The cap applies only on
  // the next recording, which gets id 151 and cuts both the list and the file back to 100.
  write_file(file, events_file(150));
  init_activity_from_disk();
  EXPECT_EQ(get_activity_events().size(), 150u);
  add_activity_event(ActivityEventType::SyncSent, "next", "p");
  auto events = get_activity_events();
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(events.front().id, 151u);
  EXPECT_EQ(on_disk().size(), 100u);
}

TEST_F(ActivityTest, RestoreLeavesTheListAloneForEmptyOrBadFiles) {
  std::filesystem::create_directories(dir);
  struct Case {
    const char* what;
    std::string text;
    bool warns;
  };
  // A zero-byte file and a malformed table header both fail TOML parsing and log a warning. A
  // valid file with an empty events array loads without a warning. In all three cases the live
  // event recorded just before stays the only one in the list.
  const Case cases[] = {
      {"zero bytes", "", true},
      {"damaged", "[[events]\n", true},
      {"no events", "events = []\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty log and records one live event, which also writes the file;
    // write_file then overwrites that file with the case's text.
    reset_for_test();
    add_activity_event(ActivityEventType::SyncSent, "live", "p");
    write_file(file, c.text);
    logging::Capture log;
    init_activity_from_disk();
    EXPECT_EQ(log.contains(logging::Level::Warn, "Failed to load activity from disk: Failed to parse TOML file"),
              c.warns);
    ASSERT_EQ(get_activity_events().size(), 1u);
    EXPECT_EQ(get_activity_events()[0].description, "live");
  }
}

TEST_F(ActivityTest, EventWithoutPeerNameRestoresWithAnEmptyName) {
  std::filesystem::create_directories(dir);
  // This file lacks peer_name, uses an event type that no enum value has, and carries an unknown
  // key. The event still loads, with an empty peer name (not "unknown") and its type text kept as
  // written.
  write_file(file, "[[events]]\nid = 9\nevent_type = \"made_up\"\ndescription = \"d\"\ntimestamp = 5\nextra = 1\n");
  init_activity_from_disk();
  auto events = get_activity_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].peer_name, "");
  EXPECT_EQ(events[0].event_type, "made_up");
}

TEST_F(ActivityTest, WriteFailureKeepsTheEventInMemory) {
  // A directory at the file's path makes the write fail. The failure is logged as a warning, and
  // the event still stays in the list.
  std::filesystem::create_directories(file);  // a folder where the file should be
  logging::Capture log;
  add_activity_event(ActivityEventType::SyncFailed, "failed", "p");
  EXPECT_TRUE(log.contains(logging::Level::Warn, "Failed to persist activity to disk: Failed to write TOML file"));
  EXPECT_EQ(get_activity_events().size(), 1u);
}

TEST_F(ActivityTest, ConcurrentRecordingsLeaveTheNewestListOnDisk) {
  // 160 recordings from four threads. The highest id must equal the total number of recordings,
  // and the file must match the final in-memory list, so no older write may land on disk after a
  // newer one.
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) add_activity_event(ActivityEventType::SyncSent, "x", "p");
    });
  }
  for (auto& th : threads) th.join();
  auto events = get_activity_events();
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(events.front().id, static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(on_disk(), events);
}

}  // namespace
}  // namespace quillmet::p2p::control::activity
