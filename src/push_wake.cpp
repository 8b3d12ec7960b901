/*
 * Holds three process-wide cells, the push token, the wake-up times and an inbound callback, each
 * in its own Global created on first use through a function-local static. Here the token, wake-up
 * time and callback are set only by the test setters; on_inbound_content records only the first
 * inbound time. Two small text classifiers for device kinds and ingest origins sit alongside.
 */
#include "push_wake.hpp"

#include <array>

#include "common/global.hpp"
#include "common/text.hpp"

namespace quillmet::push_wake {
namespace {

Global<std::optional<PushToken>>& token_cell() {
  static Global<std::optional<PushToken>> g;
  return g;
}
Global<WakeTimes>& wake_cell() {
  static Global<WakeTimes> g;
  return g;
}
Global<std::function<void()>>& inbound_cell() {
  static Global<std::function<void()>> g;
  return g;
}

}  // namespace

std::optional<PushToken> token() { return token_cell().get(); }

void on_inbound_content() {
  wake_cell().with([](WakeTimes& w) {
    // Stamped only after a wake-up has been recorded, and only once; later items leave the first
    // time as it is.
    if (w.woke_at && !w.first_inbound) w.first_inbound = runtime_defaults::monotonic_now();
  });
  // The callback runs under its own lock, after the wake lock is released.
  inbound_cell().with([](std::function<void()>& cb) {
    if (cb) cb();
  });
}

WakeTimes wake_times() { return wake_cell().get(); }

void set_token_for_test(std::optional<PushToken> t) { token_cell().set(std::move(t)); }
void set_woke_at_for_test(std::optional<runtime_defaults::Instant> at) {
  // Setting a wake-up time also clears first_inbound, so the next inbound item stamps it afresh.
  wake_cell().set(WakeTimes{at, std::nullopt});
}
void set_on_inbound_for_test(std::function<void()> cb) { inbound_cell().set(std::move(cb)); }
void reset_for_test() {
  token_cell().reset_for_test();
  wake_cell().reset_for_test();
  inbound_cell().reset_for_test();
}

}  // namespace quillmet::push_wake

namespace quillmet::device_kind {

bool is_phone(const std::optional<std::string>& kind) {
  if (!kind) return false;
  static constexpr std::array<std::string_view, 6> kPhones{"phone", "smartphone", "mobile",
                                                           "tablet", "ios", "android"};
  // Only A-Z is lower-cased and there is no trimming: "Phone" matches, " phone" does not.
  auto lower = text::ascii_lower(*kind);
  for (auto p : kPhones)
    if (lower == p) return true;
  return false;
}

}  // namespace quillmet::device_kind

namespace quillmet::mobile_ingest {

IngestOrigin parse_origin(std::string_view t) {
  // Surrounding whitespace and case are ignored, so "  Share " is ShareSheet; any other text is
  // Default.
  return text::ascii_lower(text::trim(t)) == "share" ? IngestOrigin::ShareSheet : IngestOrigin::Default;
}

}  // namespace quillmet::mobile_ingest
