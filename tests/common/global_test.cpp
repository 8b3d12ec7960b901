/*
 * Tests Global<T> and the error Result type. A Global builds its value lazily from a factory on
 * first access. get returns a copy, with changes the value in place under a lock, replace swaps in
 * a new value and returns the old one, and reset_for_test discards the value so the next access
 * runs the factory again. Result carries either a value or an error with a kind and formatted
 * text.
 */
#include "common/global.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.hpp"

namespace quillmet {
namespace {

// Counts factory runs, to show when the value is built again.
int g_made = 0;

Global<std::vector<int>>& numbers() {
  static Global<std::vector<int>> g([] {
    ++g_made;
    return std::vector<int>{1};
  });
  return g;
}

TEST(Global, LazyCreationChangesAndReset) {
  numbers().reset_for_test();
  g_made = 0;
  // Reset alone does not run the factory; only the next access does.
  EXPECT_EQ(g_made, 0);
  EXPECT_EQ(numbers().get(), std::vector<int>{1});
  EXPECT_EQ(g_made, 1);
  numbers().with([](auto& v) { v.push_back(2); });
  auto copy = numbers().get();
  numbers().with([](auto& v) { v.push_back(3); });
  EXPECT_EQ(copy, (std::vector<int>{1, 2}));  // a copy is not affected by later changes
  EXPECT_EQ(numbers().replace({9}), (std::vector<int>{1, 2, 3}));
  numbers().reset_for_test();
  EXPECT_EQ(numbers().get(), std::vector<int>{1});
  EXPECT_EQ(g_made, 2);
}

TEST(Global, ConcurrentChangesAreSerialised) {
  // A default-constructed Global<int> starts at zero. 8 threads times 1000 increments reach 8000
  // only if no two with calls overlap.
  Global<int> counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) counter.with([](int& v) { ++v; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.get(), 8000);
}

enum class DemoErrorKind { TooLarge, Invalid };

// fail builds the error from a kind and a format string with arguments, and a plain int converts
// to a success.
Result<int, DemoErrorKind> parse_small(int v) {
  if (v > 10) return fail(DemoErrorKind::TooLarge, "too large: {} bytes", v);
  return v;
}

TEST(ErrorValues, CarryKindAndDisplayText) {
  EXPECT_EQ(*parse_small(3), 3);
  auto e = parse_small(11);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, DemoErrorKind::TooLarge);
  EXPECT_EQ(e.error().text(), "too large: 11 bytes");
  EXPECT_EQ(fmt::format("{}", e.error()), "too large: 11 bytes");
}

}  // namespace
}  // namespace quillmet
