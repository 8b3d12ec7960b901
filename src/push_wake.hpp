#pragma once
// The phone push-wake state. Nothing in this program registers a push token or a wake-up yet,
// so these values keep their initial state; readers must work with that.

#include <functional>
#include <optional>
#include <string>

#include "runtime_defaults.hpp"

namespace quillmet::push_wake {

struct PushToken {
  std::string token;
  std::string platform;
  bool sandbox = false;
  bool operator==(const PushToken&) const = default;
};

std::optional<PushToken> token();

// Stamps the first inbound item after a wake-up, then runs the inbound callback if any.
void on_inbound_content();

struct WakeTimes {
  std::optional<runtime_defaults::Instant> woke_at;
  std::optional<runtime_defaults::Instant> first_inbound;
};
WakeTimes wake_times();

// Tests only: nothing in the program writes these.
void set_token_for_test(std::optional<PushToken> t);
void set_woke_at_for_test(std::optional<runtime_defaults::Instant> at);
void set_on_inbound_for_test(std::function<void()> cb);
void reset_for_test();

}  // namespace quillmet::push_wake

namespace quillmet::device_kind {
// Phone-class kinds, compared with A-Z lower-cased and without trimming.
bool is_phone(const std::optional<std::string>& kind);
}  // namespace quillmet::device_kind

namespace quillmet::mobile_ingest {
enum class IngestOrigin { Default, ShareSheet };
IngestOrigin parse_origin(std::string_view text);
}  // namespace quillmet::mobile_ingest
