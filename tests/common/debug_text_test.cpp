/*
 * Tests the debug text helpers. duration writes whole seconds as "s" and otherwise the largest
 * fitting unit, with as many decimals as needed, up to nanoseconds; negative values become "0ns".
 * quote wraps text in double quotes and escapes quotes, backslashes, control characters and
 * invalid UTF-8 bytes, while keeping valid UTF-8. quote_path does the same for paths. The option
 * helpers write None or Some(...).
 */
#include "common/debug_text.hpp"

#include <gtest/gtest.h>

namespace quillmet::debug_text {
namespace {

using namespace std::chrono_literals;

TEST(DebugText, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view text;
  };
  const Case cases[] = {
      {45s, "45s"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {1s + 1ns, "1.000000001s"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {10us, "10\u00b5s"},
      {5ns, "5ns"},
      {0ns, "0ns"},
      {3600s, "3600s"},
      {-1s, "0ns"},
  };
  // Examples: 1500 ms is "1.5s", 1 s + 1 ns keeps all nine decimals, and 3600 s stays in seconds.
  for (const auto& c : cases) EXPECT_EQ(duration(c.d), c.text);
  EXPECT_EQ(duration(std::chrono::milliseconds(100)), "100ms");
}

TEST(DebugText, QuotedStringsAndPaths) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"/tmp/a b", "\"/tmp/a b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there\nnl\r", "\"tab\\there\\nnl\\r\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xFF\""},
      {"it's", "\"it's\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.out);
    EXPECT_EQ(quote_path(std::filesystem::path(c.in)), c.out);
  }
}

TEST(DebugText, Options) {
  EXPECT_EQ(option_quote(std::nullopt), "None");
  EXPECT_EQ(option_quote(std::string("relay")), "Some(\"relay\")");
  EXPECT_EQ(option(std::optional<int>(3), [](int v) { return std::to_string(v); }), "Some(3)");
}

}  // namespace
}  // namespace quillmet::debug_text
