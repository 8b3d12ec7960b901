#pragma once
// Whether diagnostic telemetry is on for this process. Decided once: the first call of
// init_diagnostic_telemetry wins and later calls change nothing.

namespace quillmet::logging {

// On when QUILLMET_DEBUG_TELEMETRY is "1" or `enabled` is true; only the first call counts.
void init_diagnostic_telemetry(bool enabled);
bool diagnostic_telemetry_enabled();

// Tests only: forget the decision so the next init call decides again.
void reset_diagnostic_telemetry_for_test();

}  // namespace quillmet::logging
