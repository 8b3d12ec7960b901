/*
 * Exercises the transfer tracker and the history view built on it. The tracker keeps a
 * process-wide list of transfer records, newest first, capped at kMaxTransfers and evicted by age,
 * and writes finished records to transfers.toml under the config directory. The fixture points
 * QUILLMET_CONFIG_DIR at a temporary directory, drives a manual clock, and resets both the tracker
 * and the activity log around each test. Helper-built records pass through begin_transfer,
 * update_transfer_progress, complete_transfer, fail_transfer and discard_transfer, and are read
 * back through get_transfers, the on-disk store, and get_history, which merges transfers with
 * activity events.
 */
#include "p2p/control/transfers.hpp"

#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "logging/log.hpp"
#include "p2p/control/activity.hpp"
#include "support/clock.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::p2p::control::transfers {
namespace {

using namespace std::chrono_literals;

// Expected stamps are written as offsets from this value, for example kNowSecs + 10 after a 10 s
// advance.
constexpr std::uint64_t kNowSecs = 1'767'225'600;  // the manual clock's start

// Binary mode writes the TOML text exactly as given.
void write_file(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// A record as the tracker opens it.
TransferInfo opened(std::uint64_t id, std::string content_type = "file/a.bin", std::uint64_t size = 131073) {
  // The default size of 131073 is two full 64 KiB chunks plus one byte, so chunks_total is 3.
  // last_sample_ms starts at now, so the first speed sample is measured from the opening.
  TransferInfo t;
  t.id = id;
  t.direction = "sending";
  t.peer_name = "desk";
  t.peer_addr = "10.0.0.2:9000";
  t.content_type = std::move(content_type);
  t.total_bytes = size;
  t.status = "in_progress";
  t.started_at = runtime_defaults::now_unix_secs();
  t.chunks_total = chunks_for(size);
  t.last_sample_ms = runtime_defaults::now_unix_ms();
  return t;
}

// Gives a finished record a caller-chosen completion stamp, which the age-out cases place relative
// to kNowSecs.
TransferInfo finished(std::uint64_t id, std::uint64_t completed_at) {
  TransferInfo t = opened(id);
  t.status = "complete";
  t.completed_at = completed_at;
  return t;
}

// Returns a pointer into the given vector, valid only while that vector lives unchanged.
const TransferInfo* find(const std::vector<TransferInfo>& list, std::uint64_t id) {
  for (const auto& t : list) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// Member order matters: dir is built from tmp, and env reads dir, so the variable already points
// at the temporary directory when the constructor body resets the tracker.
class TransfersTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  std::filesystem::path dir = tmp / "cfg";
  test::ScopedEnv env{"QUILLMET_CONFIG_DIR", dir.string()};
  test::ScopedManualClock clock;
  std::filesystem::path file = dir / "transfers.toml";

  TransfersTest() {
    reset_for_test();
    activity::reset_for_test();
  }
  ~TransfersTest() override {
    reset_for_test();
    activity::reset_for_test();
  }

  // Reads transfers.toml through the store, bypassing the in-memory list; value() throws if
  // opening or loading fails.
  std::vector<TransferInfo> on_disk() { return quillmet::settings::TransferStore::open().value().load().value(); }
};

// The cap is 50: the 51st begin drops the oldest record even though it is finished, leaving ids 51
// down to 2.
TEST_F(TransfersTest, OpeningTheFiftyFirstRecordDropsTheOldest) {
  begin_transfer(finished(1, kNowSecs));  // the oldest, whatever its status
  for (std::uint64_t id = 2; id <= 51; ++id) begin_transfer(opened(id));
  auto list = get_transfers();
  ASSERT_EQ(list.size(), kMaxTransfers);
  EXPECT_EQ(list.front().id, 51u);
  EXPECT_EQ(list.back().id, 2u);
  EXPECT_EQ(find(list, 1), nullptr);
}

// A finished record goes once now minus completed_at reaches 3600 s. Open records, finished ones
// with no completed_at, and ones stamped in the future are kept.
TEST_F(TransfersTest, FinishedRecordsAgeOutAfterAnHour) {
  struct Case {
    const char* name;
    TransferInfo record;
    bool kept;
  };
  TransferInfo open_old = opened(3);
  open_old.started_at = 0;
  TransferInfo finished_no_stamp = finished(4, 0);
  finished_no_stamp.completed_at.reset();
  std::vector<Case> cases = {
      {"completed 3599 s ago", finished(1, kNowSecs - 3599), true},
      {"completed 3600 s ago", finished(2, kNowSecs - 3600), false},
      {"open for a day", open_old, true},
      {"finished without a stamp", finished_no_stamp, true},
      {"completed in the future", finished(5, kNowSecs + 100), true},
  };
  for (const auto& c : cases) {
    std::vector<TransferInfo> list{c.record};
    evict_old_transfers(list);
    EXPECT_EQ(list.size(), c.kept ? 1u : 0u) << c.name;
  }
  // Opening and reading both evict.
  begin_transfer(finished(7, kNowSecs));
  // The record completed at kNowSecs is now exactly 3600 s old, so this read removes it.
  clock->advance(3600s);
  EXPECT_TRUE(get_transfers().empty());
}

// chunks_for rounds up in 65536-byte units and saturates at the u32 maximum. chunks_sent counts
// whole chunks only.
TEST_F(TransfersTest, ChunksCountSixtyFourKibUnits) {
  EXPECT_EQ(chunks_for(0), 0u);
  EXPECT_EQ(chunks_for(65536), 1u);
  EXPECT_EQ(chunks_for(131073), 3u);
  EXPECT_EQ(chunks_for(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint32_t>::max());
  begin_transfer(opened(9));
  EXPECT_EQ(get_transfers()[0].chunks_total, 3u);
  update_transfer_progress(9, 65536);
  EXPECT_EQ(get_transfers()[0].chunks_sent, 1u);
  // 65535 * 2 = 131070, two bytes short of 131072, so only one chunk is complete.
  update_transfer_progress(9, 65535 * 2);
  EXPECT_EQ(get_transfers()[0].chunks_sent, 1u);
}

// Speed is recomputed only when more than 100 ms have passed since the last sample, as bytes since
// that sample * 1000 / elapsed ms. Between samples the previous speed stays.
TEST_F(TransfersTest, SpeedIsSampledOnlyAfterMoreThanAHundredMilliseconds) {
  begin_transfer(opened(1));
  struct Step {
    std::chrono::milliseconds advance;
    std::uint64_t bytes;
    std::uint64_t speed;
  };
  std::vector<Step> steps = {
      {50ms, 1000, 0},       // 50 ms since the opening sample
      {50ms, 2000, 0},       // 100 ms: not more than 100
      {1ms, 3030, 30000},    // 101 ms: 3030 bytes * 1000 / 101
      {50ms, 9000, 30000},   // 50 ms since the new sample
      {51ms, 3000, 0},       // 101 ms, fewer bytes than the sample: 0, not a wrap-around
  };
  // transferred_bytes follows every report, including those that do not resample the speed.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    clock->advance(steps[i].advance);
    update_transfer_progress(1, steps[i].bytes);
    auto t = get_transfers()[0];
    EXPECT_EQ(t.transferred_bytes, steps[i].bytes) << "step " << i;
    EXPECT_EQ(t.speed_bytes_per_sec, steps[i].speed) << "step " << i;
  }
  // An unknown id and a finished record are left alone.
  update_transfer_progress(77, 5);
  // Completion fills transferred_bytes up to total_bytes (131073), and the later 1-byte report
  // cannot lower it.
  complete_transfer(1);
  update_transfer_progress(1, 1);
  EXPECT_EQ(get_transfers()[0].transferred_bytes, 131073u);
}

// Completing sets the status, fills transferred_bytes and stamps completed_at. Failing keeps the
// bytes reached and records the message. Record 3 stays open and is not written.
TEST_F(TransfersTest, CompletingAndFailingFinishTheOpenRecordAndSave) {
  begin_transfer(opened(1));
  begin_transfer(opened(2));
  begin_transfer(opened(3));
  update_transfer_progress(1, 70000);
  update_transfer_progress(2, 80000);
  clock->advance(10s);
  complete_transfer(1);
  fail_transfer(2, "peer went away");

  auto list = get_transfers();
  const TransferInfo* done = find(list, 1);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status, "complete");
  EXPECT_EQ(done->transferred_bytes, done->total_bytes);
  EXPECT_EQ(done->chunks_sent, 1u);  // the last reported value stays
  EXPECT_EQ(done->completed_at, kNowSecs + 10);
  const TransferInfo* failed = find(list, 2);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->transferred_bytes, 80000u);
  EXPECT_EQ(failed->error_message, "peer went away");
  EXPECT_EQ(failed->completed_at, kNowSecs + 10);

  // Only finished records reach the file, in list order; the speed sample is not stored.
  auto disk = on_disk();
  ASSERT_EQ(disk.size(), 2u);
  // Newest first: id 2 was begun after id 1, so it comes first on disk too.
  EXPECT_EQ(disk[0].id, 2u);
  EXPECT_EQ(disk[1].id, 1u);
  EXPECT_EQ(disk[1].last_sample_ms, 0u);
  // Apart from the two speed-sample fields, the saved record equals the in-memory one.
  TransferInfo expected = *done;
  expected.last_sample_ms = 0;
  expected.last_sample_bytes = 0;
  EXPECT_EQ(disk[1], expected);
}

// A repeated completion keeps the record and its first completed_at but still saves, which
// recreates the removed file.
TEST_F(TransfersTest, SecondCompletionChangesNothingButRewritesTheFile) {
  begin_transfer(opened(1));
  complete_transfer(1);
  auto before = get_transfers();
  std::filesystem::remove(file);
  clock->advance(5s);
  complete_transfer(1);
  EXPECT_EQ(get_transfers(), before);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(on_disk().size(), 1u);
  EXPECT_EQ(on_disk()[0].completed_at, kNowSecs);
}

// With id 1 present both as completed and as open, discard removes only the open one; the
// completed record keeps its place after id 2.
TEST_F(TransfersTest, DiscardRemovesOnlyOpenRecords) {
  begin_transfer(opened(1));
  complete_transfer(1);
  begin_transfer(opened(1));  // a reused id
  begin_transfer(opened(2));
  std::filesystem::remove(file);
  discard_transfer(1);
  auto list = get_transfers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, 2u);
  EXPECT_EQ(list[1].status, "complete");
  EXPECT_FALSE(std::filesystem::exists(file));  // discarding never saves
}

// Keys are written in a fixed order, unset optional fields such as error_message are omitted, and
// the speed-sample fields are not written.
TEST_F(TransfersTest, FileKeepsKeyOrderAndLeavesAbsentFieldsOut) {
  TransferInfo t = finished(4, 100);
  t.started_at = 90;
  t.transferred_bytes = 131073;
  auto text = quillmet::settings::TransferStore::to_text({t}).value();
  EXPECT_EQ(text,
            "[[transfers]]\nid = 4\ndirection = \"sending\"\npeer_name = \"desk\"\npeer_addr = \"10.0.0.2:9000\"\n"
            "content_type = \"file/a.bin\"\ntotal_bytes = 131073\ntransferred_bytes = 131073\nstatus = \"complete\"\n"
            "started_at = 90\ncompleted_at = 100\nchunks_sent = 0\nchunks_total = 3\nspeed_bytes_per_sec = 0\n");
}

// Four scenarios. A record completed long ago is restored, then evicted on read. A fresh record
// shows that absent counters load as 0. A record without status, or with chunks_sent beyond u32,
// fails the whole load, leaving the list empty with a warning.
TEST_F(TransfersTest, StartupRestoresTheFileOrLeavesTheListEmpty) {
  constexpr std::string_view kRecord =
      "[[transfers]]\nid = 8\ndirection = \"receiving\"\npeer_name = \"p\"\npeer_addr = \"a\"\n"
      "content_type = \"text\"\ntotal_bytes = 100000\ntransferred_bytes = 100000\nstatus = \"complete\"\n"
      "started_at = 5\ncompleted_at = 6\n";
  std::filesystem::create_directories(dir);
  {
    logging::Capture log;
    write_file(file, kRecord);
    init_transfers_from_disk();
    auto list = get_transfers();  // completed long ago: evicted on this read
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(log.contains(logging::Level::Info, "Restored 1 transfers from disk"));
  }
  {
    // Not evicted until the next read: check the restored values on a fresh record.
    write_file(file, std::string(kRecord).replace(kRecord.find("completed_at = 6"), 16,
                                                  "completed_at = " + std::to_string(kNowSecs)));
    init_transfers_from_disk();
    auto list = get_transfers();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].chunks_sent, 0u);
    EXPECT_EQ(list[0].chunks_total, 0u);
    EXPECT_EQ(list[0].speed_bytes_per_sec, 0u);
  }
  {
    // Clears the restored record so that the failed load's empty result is what gets checked.
    reset_for_test();
    logging::Capture log;
    std::string no_status(kRecord);
    // 20 is the length of the status line including its newline.
    no_status.erase(no_status.find("status = \"complete\"\n"), 20);
    write_file(file, no_status);
    init_transfers_from_disk();
    EXPECT_TRUE(get_transfers().empty());
    EXPECT_TRUE(log.contains(logging::Level::Warn, "Failed to load transfers from disk"));
  }
  {
    logging::Capture log;
    write_file(file, std::string(kRecord) + "chunks_sent = 4294967296\n");
    init_transfers_from_disk();
    EXPECT_TRUE(get_transfers().empty());
    EXPECT_TRUE(log.contains(logging::Level::Warn, "Failed to load transfers from disk"));
    // substr(14) drops the "[[transfers]]\n" header, so the codec parses a single record table and
    // its exact error text can be checked.
    auto doc = toml::parse(std::string(kRecord.substr(14)) + "chunks_sent = 4294967296\n");
    EXPECT_EQ(TransferCodec::parse(doc).error(),
              "invalid value for key `chunks_sent`: integer `4294967296`, expected u32");
  }
}

TEST_F(TransfersTest, PeerNameComesFromTheSnapshot) {
  using v2::daemon::FullPeerInfo;
  const std::string hex(64, 'a');
  FullPeerInfo laptop = FullPeerInfo::builder("laptop", "10.0.0.9:9000").build();
  FullPeerInfo phone = FullPeerInfo::builder("phone", "192.168.1.4:9000").build();
  phone.addresses = {"10.0.0.1:1", "iroh://" + hex};
  FullPeerInfo desk = FullPeerInfo::builder("desk", "iroh://" + std::string(64, 'b')).build();
  std::vector<FullPeerInfo> peers{laptop, phone, desk};
  EXPECT_EQ(resolve_peer_name_for_transfer(peers, "10.0.0.9:9000"), "laptop");
  EXPECT_EQ(resolve_peer_name_for_transfer(peers, hex), "phone");
  EXPECT_EQ(resolve_peer_name_for_transfer(peers, std::string(64, 'b')), "desk");
  EXPECT_EQ(resolve_peer_name_for_transfer(peers, "172.16.0.1:5"), "172.16.0.1:5");
  EXPECT_EQ(resolve_peer_name_for_transfer({}, "x"), "x");
}

// No filter or "all" passes everything. Matching is case-sensitive, a filter that extends the
// entry type (imagess, or s for an empty type) passes, and a shortened one (imag) does not.
// group_index maps file, image and text, singular or plural, to 0, 1 and 2; content types without
// an image/ or file/ prefix become text.
TEST(HistoryFilterTest, FilterGroupsAndExactMatches) {
  struct Case {
    std::optional<std::string_view> filter;
    std::string_view entry_type;
    bool passes;
  };
  std::vector<Case> cases = {
      {std::nullopt, "file", true}, {"all", "image", true},   {"images", "image", true},
      {"image", "image", true},     {"images", "file", false}, {"file", "file", true},
      {"files", "file", true},      {"texts", "text", true},   {"Images", "image", false},
      {"imagess", "image", true},  {"s", "", true},           {"other", "text", false}, {"imag", "image", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_history_filter(c.filter, c.entry_type), c.passes)
        << c.filter.value_or("<none>") << " / " << c.entry_type;
  }
  EXPECT_EQ(group_index("files"), 0u);
  EXPECT_EQ(group_index("image"), 1u);
  EXPECT_EQ(group_index("texts"), 2u);
  EXPECT_EQ(group_index("all"), std::nullopt);
  EXPECT_EQ(content_type_to_entry_type("image/png"), "image");
  EXPECT_EQ(content_type_to_entry_type("file/a.txt"), "file");
  EXPECT_EQ(content_type_to_entry_type("file"), "text");
}

// History leaves out peer_added events and drops an event whose id equals a transfer's id, and
// rows are newest first. An open transfer row carries live progress, while a completed one reads
// "completed" with no progress fields.
TEST_F(TransfersTest, HistoryMergesTransfersAndSyncEvents) {
  // Activity events get ids 1, 2, 3 in recording order.
  activity::add_activity_event(ActivityEventType::PeerAdded, "Added peer x", "x");
  clock->advance(1s);
  activity::add_activity_event_full(ActivityEventType::SyncSent, "hello", "desk", std::nullopt, 5, std::nullopt);
  clock->advance(1s);
  activity::add_activity_event_with_path(ActivityEventType::FileReceived, "Received b.png", "phone", "image/png",
                                         2048, std::nullopt, "/tmp/b.png");
  clock->advance(1s);
  TransferInfo done = opened(100, "file/report.pdf", 200000);
  begin_transfer(done);
  complete_transfer(100);
  clock->advance(1s);
  // 300000 bytes is four full 65536-byte chunks plus a remainder, so chunks_total is 5.
  TransferInfo open = opened(2, "image/jpeg", 300000);  // shares its id with the sync_sent event
  begin_transfer(open);
  update_transfer_progress(2, 70000);

  auto rows = get_history(std::nullopt, 20);
  ASSERT_EQ(rows.size(), 3u);  // peer_added never; the event with id 2 is hidden by the transfer
  EXPECT_EQ(rows[0].id, 2u);
  EXPECT_EQ(rows[0].status, "in_progress");
  EXPECT_EQ(rows[0].transferred_bytes, 70000u);
  EXPECT_EQ(rows[0].total_bytes, 300000u);
  EXPECT_EQ(rows[0].chunks_sent, 1u);
  EXPECT_EQ(rows[0].chunks_total, 5u);
  EXPECT_EQ(rows[0].speed_bytes_per_sec, 0u);
  EXPECT_EQ(rows[1].id, 100u);
  EXPECT_EQ(rows[1].entry_type, "file");
  // The name is the part of the content type after "file/".
  EXPECT_EQ(rows[1].name, "report.pdf");
  EXPECT_EQ(rows[1].status, "completed");
  EXPECT_EQ(rows[1].transferred_bytes, std::nullopt);
  EXPECT_EQ(rows[1].chunks_sent, std::nullopt);
  EXPECT_EQ(rows[1].completed_at, kNowSecs + 3);

  HistoryEntry event;
  event.id = 3;
  event.entry_type = "image";
  event.name = "Received b.png";
  event.size_bytes = 2048;
  event.peer_name = "phone";
  event.direction = "received";
  event.status = "completed";
  event.timestamp = kNowSecs + 2;
  event.file_path = "/tmp/b.png";
  event.content_type = "image/png";
  event.completed_at = kNowSecs + 2;
  EXPECT_EQ(rows[2], event);
  EXPECT_EQ(to_json(event).dump(),
            R"({"id":3,"entry_type":"image","name":"Received b.png","size_bytes":2048,"peer_name":"phone",)"
            R"("direction":"received","status":"completed","timestamp":1767225602,"file_path":"/tmp/b.png",)"
            R"("content_type":"image/png","completed_at":1767225602})");

  // With transfer 2 gone, the sync_sent event with id 2 shows again as a text row, sent, with size
  // 5.
  discard_transfer(2);
  rows = get_history("text", 20);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].direction, "sent");
  EXPECT_EQ(rows[0].status, "completed");
  EXPECT_EQ(rows[0].content_type, "text");
  EXPECT_EQ(rows[0].size_bytes, 5u);
  EXPECT_EQ(get_history("images", 20).size(), 1u);
  EXPECT_TRUE(get_history("Images", 20).empty());
  // A limit of 0 yields no rows.
  EXPECT_TRUE(get_history(std::nullopt, 0).empty());
}

// History keeps only the newest limit rows, 8 down to 4 here, and cuts event descriptions to 100
// characters, which is 200 bytes because each é takes two.
TEST_F(TransfersTest, HistoryKeepsTheNewestRowsAndCutsLongDescriptions) {
  std::string description;
  for (int i = 0; i < 150; ++i) description += "é";  // two bytes each
  for (int i = 0; i < 8; ++i) {
    activity::add_activity_event_full(ActivityEventType::SyncReceived, description, "p", std::nullopt, std::nullopt,
                                      std::nullopt);
    clock->advance(1s);
  }
  auto rows = get_history(std::nullopt, 5);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].id, 8u);
  EXPECT_EQ(rows[4].id, 4u);
  EXPECT_EQ(rows[0].name.size(), 200u);  // 100 characters
  EXPECT_EQ(rows[0].name, description.substr(0, 200));
  EXPECT_EQ(rows[0].direction, "received");

  // Equal timestamps keep transfer rows before event rows.
  TransferInfo t = opened(50, "text", 70000);
  // The transfer starts at the same second as event 8, and the transfer row is listed first.
  t.started_at = rows[0].timestamp;
  begin_transfer(t);
  rows = get_history(std::nullopt, 2);
  EXPECT_EQ(rows[0].id, 50u);
  EXPECT_EQ(rows[1].id, 8u);
}

}  // namespace
}  // namespace quillmet::p2p::control::transfers
