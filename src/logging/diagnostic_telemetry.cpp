/*
 * Keeps a mutex-guarded, process-wide on/off switch that the first init call fixes from its
 * argument or from the QUILLMET_DEBUG_TELEMETRY variable. Readers see off until then. The test
 * reset clears both the decision and the value.
 */
#include "logging/diagnostic_telemetry.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quillmet::logging {
namespace {

struct State {
  std::mutex mu;
  bool decided = false;
  bool on = false;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void init_diagnostic_telemetry(bool enabled) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.decided) return;
  const char* env = std::getenv("QUILLMET_DEBUG_TELEMETRY");
  s.on = enabled || (env && std::strcmp(env, "1") == 0);
  s.decided = true;
}

bool diagnostic_telemetry_enabled() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.on;
}

void reset_diagnostic_telemetry_for_test() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.decided = false;
  s.on = false;
}

}  // namespace quillmet::logging
