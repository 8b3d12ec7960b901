/*
 * Tests the process-wide record of the latest received item: the kind and slot each content type
 * lands in, the sequence numbers, the sender fallback and the JSON shape. Then it tests the
 * slot-name parser and the check for a reference to a file in the sync folder. The manual clock
 * fixes arrival times. reset_for_test runs before and after, so no record leaks into other tests.
 */
#include "clipboard/latest_inbound.hpp"

#include <gtest/gtest.h>

#include "clipboard/path_reference.hpp"
#include "support/clock.hpp"

namespace quillmet::clipboard {
namespace {

TEST(LatestInbound, KindsSlotsAndSequence) {
  // Every record below gets this fixed wall time, 1'700'000'000'000 ms, as arrived_at_ms.
  test::ScopedManualClock clock(runtime_defaults::WallTime(std::chrono::milliseconds(1'700'000'000'000)));
  latest_inbound::reset_for_test();
  struct Case {
    std::string_view content_type;
    std::string_view kind;
    bool image_slot;
  };
  // A file type with an image extension counts as an image whatever its case (JPG). "text/plain"
  // is a file; only bare "text" is text.
  const Case cases[] = {
      {"file/photo.JPG", "image", true}, {"file/archive.tar.gz", "file", false}, {"image/png", "image", true},
      {"text", "text", false},           {"text/plain", "file", false},          {"file/README", "file", false},
  };
  std::optional<std::uint64_t> prev;
  for (const auto& c : cases) {
    latest_inbound::record(c.content_type, 10, "desk", 5);
    auto r = c.image_slot ? latest_inbound::latest_image() : latest_inbound::latest();
    ASSERT_TRUE(r) << c.content_type;
    EXPECT_EQ(r->kind, c.kind) << c.content_type;
    // Each record raises seq by exactly one.
    if (prev) EXPECT_EQ(r->seq, *prev + 1);
    prev = r->seq;
  }
  latest_inbound::record("text", 3, "   ", 42);
  auto r = latest_inbound::latest();
  // A sender of only spaces becomes "unknown".
  EXPECT_EQ(r->from, "unknown");
  EXPECT_EQ(r->arrived_at_ms, 1'700'000'000'000u);
  // Keys come out in alphabetical order, and path is null for this record.
  EXPECT_EQ(latest_inbound::to_json(*r).dump(),
            R"({"arrived_at_ms":1700000000000,"from":"unknown","kind":"text","path":null,"sent_at_ms":42,"seq":)" +
                std::to_string(r->seq) + R"(,"size":3})");
  latest_inbound::reset_for_test();
}

TEST(ArrivalOffer, ParseSlot) {
  // Surrounding spaces are trimmed, but case matters, so "Latest" fails.
  EXPECT_EQ(*arrival_offer::parse_slot("  latest "), arrival_offer::Slot::Latest);
  EXPECT_EQ(*arrival_offer::parse_slot("latest_image"), arrival_offer::Slot::LatestImage);
  auto bad = arrival_offer::parse_slot("Latest");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown slot \"Latest\"; expected \"latest\" or \"latest_image\"");
  // The quote in the echoed name is escaped.
  EXPECT_EQ(arrival_offer::parse_slot("a\"b").error(), "unknown slot \"a\\\"b\"; expected \"latest\" or \"latest_image\"");
}

TEST(PathReference, IsGroupPathReference) {
  struct Case {
    std::string_view text;
    bool is_ref;
  };
  const Case cases[] = {
      {"~/.quillmet/sync/2026-01-01_abc.txt", true},
      {"  $HOME/.quillmet/sync/a.png\n", true},
      {"/home/u/.quillmet/sync/a.png", true},
      {"C:\\Users\\u\\.quillmet\\sync\\a.png", true},
      {"~/.quillmet/sync/", false},
      {"~/.quillmet/sync/my file.txt", false},
      {"~/.quillmet/sync/sub/a.txt", false},
      {"~/.quillmet/sync/a.txt\n~/.quillmet/sync/b.txt", false},
      {".quillmet/sync/a.txt", false},
      {"/tmp/a.txt", false},
      {"", false},
      {"~/.quillmet/sync/con.txt", false},
      {"~/.quillmet/sync/a:b", false},
  };
  // Accepted: one plain file name directly in .quillmet/sync, reached through ~, $HOME, an
  // absolute path or a Windows path. Refused: spaces, subfolders, several lines, relative or other
  // folders, device names and colons.
  for (const auto& c : cases) EXPECT_EQ(path_reference::is_group_path_reference(c.text), c.is_ref) << c.text;
}

}  // namespace
}  // namespace quillmet::clipboard
