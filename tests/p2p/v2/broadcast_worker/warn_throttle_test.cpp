#include "p2p/v2/broadcast_worker/warn_throttle.hpp"

#include <gtest/gtest.h>

#include "logging/log.hpp"

namespace quillmet::p2p::v2::broadcast_worker {
namespace {

using namespace std::chrono_literals;
using Instant = runtime_defaults::Instant;

TEST(WarnThrottle, WarnsFirstThenCountsWithinTheWindow) {
  WarnThrottle t;
  Instant t0{std::chrono::hours(1000)};
  struct Step {
    std::chrono::seconds at;
    bool warn;
    std::uint32_t count;
  };
  // The first failure warns with 1; within 300 s only counted; the first one 300 s or more
  // after the last warning warns with the failures since, itself included.
  const Step steps[] = {{0s, true, 1}, {10s, false, 0}, {299s, false, 0}, {300s, true, 3},
                        {400s, false, 0}, {599s, false, 0}, {600s, true, 3}};
  for (const auto& s : steps) {
    auto v = t.on_failure("peer-a", t0 + s.at);
    EXPECT_EQ(v.warn, s.warn) << s.at.count();
    if (s.warn) EXPECT_EQ(v.count, s.count) << s.at.count();
  }
  t.on_success("peer-a");
  auto again = t.on_failure("peer-a", t0 + 601s);
  EXPECT_TRUE(again.warn);
  EXPECT_EQ(again.count, 1u);
  // Keys are independent.
  EXPECT_TRUE(t.on_failure("peer-b", t0 + 601s).warn);
}

TEST(WarnThrottle, EvictsTheOldestKeyAtTheCap) {
  WarnThrottle t;
  Instant now{std::chrono::hours(1)};
  for (std::size_t i = 0; i < WarnThrottle::kMaxKeys; ++i) t.on_failure("key-" + std::to_string(i), now);
  EXPECT_EQ(t.size(), WarnThrottle::kMaxKeys);
  logging::Capture cap;
  std::string long_key(40, 'x');
  t.on_failure(long_key, now);
  EXPECT_EQ(t.size(), WarnThrottle::kMaxKeys);
  EXPECT_TRUE(cap.contains(logging::Level::Debug, "WarnThrottle: map at cap 1024 — dropped oldest key key-0"));
  // key-0 was dropped, so its next failure warns at once; key-1 is still throttled.
  EXPECT_TRUE(t.on_failure("key-0", now + 1s).warn);
  EXPECT_FALSE(t.on_failure("key-2", now + 1s).warn);
  // Eviction of the 40-character key logs only its first 30 characters.
  cap.clear();
  for (int i = 0; i < 1100; ++i) t.on_failure("more-" + std::to_string(i), now);
  EXPECT_TRUE(cap.contains("dropped oldest key " + std::string(30, 'x')));
  EXPECT_FALSE(cap.contains(std::string(31, 'x')));
}

}  // namespace
}  // namespace quillmet::p2p::v2::broadcast_worker
