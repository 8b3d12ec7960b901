/*
 * Checks that the diagnostic telemetry flag is fixed by the first init call, and that
 * QUILLMET_DEBUG_TELEMETRY set to exactly "1" turns it on whatever that call passed.
 */
#include "logging/log.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace quillmet::logging {
namespace {

TEST(DiagnosticTelemetry, FirstCallDecides) {
  struct Case {
    const char* env;  // nullptr: unset
    bool first;
    bool second;
    bool expected;
  };
  // The second call never changes the result. "true" is not the same as "1".
  const Case cases[] = {
      {nullptr, false, true, false},
      {nullptr, true, false, true},
      {"1", false, false, true},
      {"true", false, false, false},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("QUILLMET_DEBUG_TELEMETRY", c.env, 1);
    } else {
      ::unsetenv("QUILLMET_DEBUG_TELEMETRY");
    }
    // The flag is process-wide, so it is reset before each case and after the loop, and the
    // variable is cleared afterwards.
    reset_diagnostic_telemetry_for_test();
    init_diagnostic_telemetry(c.first);
    init_diagnostic_telemetry(c.second);
    EXPECT_EQ(diagnostic_telemetry_enabled(), c.expected) << (c.env ? c.env : "unset") << c.first;
  }
  ::unsetenv("QUILLMET_DEBUG_TELEMETRY");
  reset_diagnostic_telemetry_for_test();
}

}  // namespace
}  // namespace quillmet::logging
