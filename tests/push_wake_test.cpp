/*
 * Tests the phone classification of device kinds, the parsing of an ingest origin and the
 * process-wide push-wake state. That state covers the stored push token and the stamp of the first
 * inbound content after a wake. The push-wake test resets the shared state at its start and end
 * and drives time through a manual clock.
 */
#include "push_wake.hpp"

#include <gtest/gtest.h>

#include "support/clock.hpp"

namespace quillmet {
namespace {

TEST(DeviceKind, PhoneClass) {
  struct Case {
    std::optional<std::string> kind;
    bool phone;
  };
  const Case cases[] = {
      {"Android", true}, {"IOS", true},     {"Tablet", true},     {"phone", true},  {"SmartPhone", true},
      {"mobile", true},  {"ipad", false},   {"desktop", false},   {std::nullopt, false},
      {"phone ", false}, {" ios", false},   {"", false},
  };
  // Matching ignores case but not surrounding spaces. A missing kind and the empty string are not
  // phones, and neither is "ipad".
  for (const auto& c : cases) EXPECT_EQ(device_kind::is_phone(c.kind), c.phone) << c.kind.value_or("<none>");
}

TEST(IngestOrigin, Parse) {
  using mobile_ingest::IngestOrigin;
  struct Case {
    std::string_view text;
    IngestOrigin origin;
  };
  const Case cases[] = {
      {"  Share  ", IngestOrigin::ShareSheet}, {"SHARE", IngestOrigin::ShareSheet}, {"share\n", IngestOrigin::ShareSheet},
      {"shared", IngestOrigin::Default},       {"share-sheet", IngestOrigin::Default}, {"", IngestOrigin::Default},
  };
  // Origins, unlike device kinds, are trimmed of whitespace before a case-insensitive match
  // against "share" alone. Anything else, including the empty string, gives Default.
  for (const auto& c : cases) EXPECT_EQ(mobile_ingest::parse_origin(c.text), c.origin) << c.text;
}

TEST(PushWake, InitialStateAndFirstInboundStamp) {
  test::ScopedManualClock clock;
  push_wake::reset_for_test();
  EXPECT_FALSE(push_wake::token());
  // Without a wake-up nothing is stamped.
  push_wake::on_inbound_content();
  EXPECT_FALSE(push_wake::wake_times().first_inbound);

  auto woke = runtime_defaults::monotonic_now();
  // Once a wake time is recorded, the next inbound content is stamped with the clock's reading.
  // With the clock advanced 2 s after the wake, the stamp sits exactly 2 s after it.
  push_wake::set_woke_at_for_test(woke);
  int calls = 0;
  push_wake::set_on_inbound_for_test([&] { ++calls; });
  clock->advance(std::chrono::seconds(2));
  push_wake::on_inbound_content();
  auto first = push_wake::wake_times().first_inbound;
  ASSERT_TRUE(first);
  EXPECT_EQ(*first - woke, std::chrono::seconds(2));
  clock->advance(std::chrono::seconds(5));
  // Later content keeps the first stamp but still runs the hook, so the hook count reaches 2.
  push_wake::on_inbound_content();
  EXPECT_EQ(push_wake::wake_times().first_inbound, first);
  EXPECT_EQ(calls, 2);

  push_wake::set_token_for_test(push_wake::PushToken{"tok", "ios", true});
  // The returned token is still readable after the stored one is cleared.
  auto copy = push_wake::token();
  push_wake::set_token_for_test(std::nullopt);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->token, "tok");
  // Resetting again keeps the wake time, hook and token from reaching other tests in the same
  // process.
  push_wake::reset_for_test();
}

}  // namespace
}  // namespace quillmet
