/*
 * Tests the Outbox queue: deduplication of immediate repeats, the 100-entry cap, never-reused ids,
 * the inline payload limit and owed-peer copying. It also covers the JSON writer and reader,
 * including defaults for absent fields and rejection of bad values. The last two tests cover the
 * expiry cutoff under a manual clock and the process-wide outbox, which rewrites
 * ~/.quillmet/outbox.json on each change.
 */
#include "sync/outbox.hpp"

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "support/clock.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace quillmet::sync {
namespace {

TEST(Outbox, DeduplicatesOnlyImmediateRepeats) {
  Outbox ob;
  // Arguments map to content_hash, content_type, file_path, size, origin_node_id and the optional
  // inline bytes, as the JSON below shows.
  auto a1 = ob.append_with_payload(0xA, "text", "", 1, 7, std::nullopt);
  auto a2 = ob.append_with_payload(0xA, "text", "", 1, 7, std::nullopt);
  // Repeating the last entry's hash returns its id without appending, so next_id stays 2.
  EXPECT_EQ(a1, a2);
  EXPECT_EQ(ob.entries.size(), 1u);
  EXPECT_EQ(ob.next_id, 2u);
  auto b = ob.append_with_payload(0xB, "text", "", 1, 7, std::nullopt);
  // After a different hash, the same content is appended again with the fresh id 3.
  auto a3 = ob.append_with_payload(0xA, "text", "", 1, 7, std::nullopt);
  EXPECT_EQ(std::vector<std::uint64_t>({a1, b, a3}), std::vector<std::uint64_t>({1, 2, 3}));
}

TEST(Outbox, CapAndOwedPeers) {
  Outbox ob;
  ob.owed_peers = {5, 6};
  // 101 appends against a cap of 100 drop the oldest entry, so the front is id 2.
  for (std::uint64_t h = 1; h <= 101; ++h) ob.append_with_payload(h, "text", "", 1, 0, std::nullopt);
  ASSERT_EQ(ob.entries.size(), 100u);
  EXPECT_EQ(ob.entries.front().id, 2u);
  EXPECT_EQ(ob.entries.back().id, 101u);
  // Each new entry takes a copy of owed_peers as its owed_to set.
  EXPECT_EQ(ob.entries.back().owed_to, (std::set<std::uint64_t>{5, 6}));
  ob.append_with_payload(500, "text", "", 1, 0, std::nullopt);
  EXPECT_EQ(ob.entries.back().id, 102u);  // ids are never reused
}

TEST(Outbox, InlineLimitAndJsonLayout) {
  test::ScopedManualClock clock(runtime_defaults::WallTime(std::chrono::seconds(1000)));
  Outbox ob;
  // 262,144 bytes stay inline and one more byte does not, so the limit is inclusive.
  ob.append_with_payload(1, "image/png", "/s/a.png", 262'144, 9, Bytes(262'144, 1));
  ob.append_with_payload(2, "image/png", "/s/b.png", 262'145, 9, Bytes(262'145, 1));
  ASSERT_TRUE(ob.entries[0].inline_payload);
  EXPECT_FALSE(ob.entries[1].inline_payload);
  Outbox small;
  small.append_with_payload(3, "text", "", 2, 9, Bytes{104, 105});
  small.entries[0].delivered_to_keys = {"iroh://ab"};
  // Fields are written in this fixed order, and inline bytes appear as an array of numbers.
  EXPECT_EQ(outbox::to_json_text(small.entries),
            R"([{"id":1,"timestamp":1000,"content_hash":3,"content_type":"text","file_path":"","size":2,)"
            R"("origin_node_id":9,"delivered_to":[],"owed_to":[],"inline":[104,105],"delivered_to_keys":["iroh://ab"]}])");
  auto no_inline = outbox::to_json_text({ob.entries[1]});
  EXPECT_EQ(no_inline.find("\"inline\""), std::string::npos);
  // Writing and reading back must reproduce the entries exactly.
  auto back = outbox::parse_json_text(outbox::to_json_text(ob.entries));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ob.entries);
}

TEST(Outbox, Reader) {
  // delivered_to_keys and inline may be absent and default to empty; the unknown field "extra" is
  // ignored.
  auto old = outbox::parse_json_text(
      R"([{"id":4,"timestamp":1,"content_hash":2,"content_type":"text","file_path":"","size":3,"origin_node_id":5,"extra":true}])");
  ASSERT_TRUE(old);
  EXPECT_TRUE((*old)[0].delivered_to_keys.empty());
  EXPECT_FALSE((*old)[0].inline_payload);
  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      {"[{\"id\":1}]", "missing field `timestamp`"},
      {"{}", "outbox.json is not a JSON array"},
      {"[1,", "outbox.json is not valid JSON"},
  };
  for (const auto& b : bad) EXPECT_EQ(outbox::parse_json_text(b.text).error(), b.error);
  EXPECT_EQ(outbox::parse_json_text(
                R"([{"id":-1,"timestamp":1,"content_hash":2,"content_type":"text","file_path":"","size":3,"origin_node_id":5}])")
                .error(),
            "invalid outbox entry: `id` must be an unsigned integer");
  EXPECT_EQ(outbox::parse_json_text(
                R"([{"id":1,"timestamp":1,"content_hash":2,"content_type":"text","file_path":"","size":3,"origin_node_id":5,"inline":[256]}])")
                .error(),
            "invalid outbox entry: `inline` holds a value above 255");
}

TEST(Outbox, ExpiryCutoff) {
  test::ScopedManualClock clock(runtime_defaults::WallTime(std::chrono::seconds(5000)));
  // The cutoff is now minus age, 5000 - 1000 = 4000. An age beyond now gives 0 instead of wrapping
  // around.
  EXPECT_EQ(Outbox::expiry_cutoff(1000), 4000u);
  EXPECT_EQ(Outbox::expiry_cutoff(9000), 0u);
}

TEST(GlobalOutbox, PersistsEveryChange) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  // The global outbox is process-wide state, so it is cleared before and after the test.
  outbox::global_outbox().reset_for_test();
  auto path = outbox::outbox_persist_path();
  EXPECT_EQ(path, home.path() / ".quillmet" / "outbox.json");
  auto id = outbox::outbox_append_with_payload(0x11, "text", "", 4, 1, std::nullopt);
  // The append alone must already have written the file.
  auto written = outbox::parse_json_text(*fs::read_text(path));
  ASSERT_TRUE(written);
  ASSERT_EQ(written->size(), 1u);
  outbox::outbox_mark_delivered_key(id, "iroh://peer");
  EXPECT_EQ(outbox::parse_json_text(*fs::read_text(path))->at(0).delivered_to_keys,
            std::set<std::string>{"iroh://peer"});
  // An unknown id changes nothing and writes nothing.
  std::filesystem::remove(path);
  outbox::outbox_mark_delivered_key(999, "iroh://other");
  EXPECT_FALSE(std::filesystem::exists(path));
  outbox::global_outbox().reset_for_test();
}

}  // namespace
}  // namespace quillmet::sync
