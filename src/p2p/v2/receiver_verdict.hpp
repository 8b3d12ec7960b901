#pragma once
// A receiver's answer to a pushed frame, the stream codes that carry it, and the pure
// classifications senders build on it (push outcome, liveness action, chunked open class).

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "p2p/v2/sync_protocol.hpp"

namespace quillmet::p2p::v2 {

enum class ReceiverVerdict : std::uint8_t { Accepted, AlreadyHave, Busy, Rejected };

inline constexpr std::uint64_t kVerdictBusy = 0x0C1B0501;
inline constexpr std::uint64_t kVerdictAlreadyHave = 0x0C1B0502;
inline constexpr std::uint64_t kVerdictRejected = 0x0C1B0503;
// A reset without a verdict.
inline constexpr std::uint64_t kVerdictInconclusive = 0;

// "Accepted", "AlreadyHave", "Busy", "Rejected".
std::string_view debug_name(ReceiverVerdict verdict);
// The reset code of a refusal; none for Accepted, which is a clean finish.
std::optional<std::uint64_t> verdict_code(ReceiverVerdict verdict);

enum class PushLivenessAction : std::uint8_t {
  Delivered = 0,
  NotCounted = 1,
  BusyRefusal = 2,
  ExplicitRejection = 3,
  CountedFailure = 4,
};

class PushOutcome {
 public:
  enum Value : std::uint8_t {
    Delivered = 0,
    AlreadyHave = 1,
    Busy = 2,
    Rejected = 3,
    OtherReset = 4,   // a reset code that is no verdict, 0 included
    NoResetCode = 5,  // failed without any reset code in its text
  };
  constexpr PushOutcome(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  PushLivenessAction liveness_action() const;
  // Only a failure without any sign of an application answer closes the connection.
  bool is_conclusive_failure() const { return liveness_action() == PushLivenessAction::CountedFailure; }

 private:
  Value value_;
};

namespace receiver_verdict {

std::optional<ReceiverVerdict> classify_reset_code(std::optional<std::uint64_t> code);
// The number after the last "stream reset by peer: error " marker, when that is all the
// rest of the text holds (white space aside).
std::optional<std::uint64_t> parse_reset_code(std::string_view text);
std::optional<ReceiverVerdict> verdict_from_failure_detail(std::optional<std::string_view> detail);
PushOutcome classify_push_outcome(bool success, std::optional<std::string_view> detail);

}  // namespace receiver_verdict

// How an attempt to open a chunked stream went.
enum class OpenFailureKind : std::uint8_t { Closed = 0, Refused = 1, Failed = 2, TimedOut = 3, Opened = 4 };
// The class the chunked sender acts on.
enum class OpenClass : std::uint8_t { Opened = 0, Busy = 1, AlreadyHave = 2, Rejected = 3, Inconclusive = 4, Failed = 5 };

struct Opened {
  OpenClass open_class = OpenClass::Opened;
  std::uint64_t value = 0;  // the resume offset when opened, else the code or 0
  std::optional<sync_protocol::SyncError> error;
  bool operator==(const Opened&) const = default;
};

namespace transfer_plan {

std::pair<OpenClass, std::uint64_t> classify_open(OpenFailureKind kind, std::uint64_t code);

}  // namespace transfer_plan

namespace chunked {

// The endpoint layer's connection error, reduced to what the classification needs: the
// application code when the peer's application closed the connection with one.
std::pair<OpenFailureKind, std::uint64_t> open_failure_from_connection_error(
    std::optional<std::uint64_t> peer_application_close_code);
Opened opened_from_failure(OpenFailureKind kind, std::uint64_t code, std::string_view text);

}  // namespace chunked
}  // namespace quillmet::p2p::v2
