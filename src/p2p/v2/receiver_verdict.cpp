/*
 * Converts between receiver verdicts and the numeric codes a receiver uses when it resets a stream
 * or closes a connection. It also turns those codes into push outcomes, liveness actions and open
 * classes. Failure text is searched for the code after the last reset marker. Codes that are
 * missing or unknown fall into catch-all classes: NoResetCode or OtherReset for pushes,
 * Inconclusive or Failed for opens.
 */
#include "p2p/v2/receiver_verdict.hpp"

#include <charconv>
#include <string>

namespace quillmet::p2p::v2 {

std::string_view debug_name(ReceiverVerdict verdict) {
  switch (verdict) {
    case ReceiverVerdict::Accepted:
      return "Accepted";
    case ReceiverVerdict::AlreadyHave:
      return "AlreadyHave";
    case ReceiverVerdict::Busy:
      return "Busy";
    case ReceiverVerdict::Rejected:
      return "Rejected";
  }
  // This fallback is reached only for a value outside the enumerators.
  return "Accepted";
}

// Accepted sends no code; each refusing verdict maps to its own constant.
std::optional<std::uint64_t> verdict_code(ReceiverVerdict verdict) {
  switch (verdict) {
    case ReceiverVerdict::Accepted:
      return std::nullopt;
    case ReceiverVerdict::AlreadyHave:
      return kVerdictAlreadyHave;
    case ReceiverVerdict::Busy:
      return kVerdictBusy;
    case ReceiverVerdict::Rejected:
      return kVerdictRejected;
  }
  return std::nullopt;
}

// AlreadyHave counts as a delivery. A reset with an unknown code is not counted at all. A failure
// with no code counts against liveness.
PushLivenessAction PushOutcome::liveness_action() const {
  switch (value_) {
    case Delivered:
    case AlreadyHave:
      return PushLivenessAction::Delivered;
    case Busy:
      return PushLivenessAction::BusyRefusal;
    case Rejected:
      return PushLivenessAction::ExplicitRejection;
    case OtherReset:
      return PushLivenessAction::NotCounted;
    case NoResetCode:
      return PushLivenessAction::CountedFailure;
  }
  return PushLivenessAction::CountedFailure;
}

namespace receiver_verdict {

// Only the three verdict constants are recognised; any other code, or none, gives nullopt.
std::optional<ReceiverVerdict> classify_reset_code(std::optional<std::uint64_t> code) {
  if (!code) return std::nullopt;
  switch (*code) {
    case kVerdictBusy:
      return ReceiverVerdict::Busy;
    case kVerdictAlreadyHave:
      return ReceiverVerdict::AlreadyHave;
    case kVerdictRejected:
      return ReceiverVerdict::Rejected;
    default:
      return std::nullopt;
  }
}

// The last occurrence of the marker is used, and the rest is trimmed of ASCII whitespace. It must
// then be all digits with no sign. "<marker> 42\n" gives 42. "<marker> 4 2" and a bare marker give
// nothing, and an overflowing number fails in from_chars.
std::optional<std::uint64_t> parse_reset_code(std::string_view text) {
  auto at = text.rfind(sync_protocol::kStreamResetMarker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + sync_protocol::kStreamResetMarker.size());
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = rest.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  rest = rest.substr(first, rest.find_last_not_of(kSpace) - first + 1);
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t code = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (ec != std::errc{} || end != rest.data() + rest.size()) return std::nullopt;
  return code;
}

std::optional<ReceiverVerdict> verdict_from_failure_detail(std::optional<std::string_view> detail) {
  if (!detail) return std::nullopt;
  return classify_reset_code(parse_reset_code(*detail));
}

PushOutcome classify_push_outcome(bool success, std::optional<std::string_view> detail) {
  if (success) return PushOutcome::Delivered;
  if (!detail) return PushOutcome::NoResetCode;
  auto code = parse_reset_code(*detail);
  if (!code) return PushOutcome::NoResetCode;
  switch (auto verdict = classify_reset_code(code); verdict.value_or(ReceiverVerdict::Accepted)) {
    case ReceiverVerdict::Busy:
      return PushOutcome::Busy;
    case ReceiverVerdict::AlreadyHave:
      return PushOutcome::AlreadyHave;
    case ReceiverVerdict::Rejected:
      return PushOutcome::Rejected;
    case ReceiverVerdict::Accepted:
      break;
  }
  return PushOutcome::OtherReset;
}

}  // namespace receiver_verdict

namespace transfer_plan {

// Closed, and Refused with an unrecognised code, are Inconclusive. Refused with a verdict code
// maps to that verdict. Failed, TimedOut and anything else are Failed. The code is passed through
// unchanged.
std::pair<OpenClass, std::uint64_t> classify_open(OpenFailureKind kind, std::uint64_t code) {
  switch (kind) {
    case OpenFailureKind::Opened:
      return {OpenClass::Opened, code};
    case OpenFailureKind::Closed:
      return {OpenClass::Inconclusive, code};
    case OpenFailureKind::Refused:
      switch (receiver_verdict::classify_reset_code(code).value_or(ReceiverVerdict::Accepted)) {
        case ReceiverVerdict::Busy:
          return {OpenClass::Busy, code};
        case ReceiverVerdict::AlreadyHave:
          return {OpenClass::AlreadyHave, code};
        case ReceiverVerdict::Rejected:
          return {OpenClass::Rejected, code};
        case ReceiverVerdict::Accepted:
          return {OpenClass::Inconclusive, code};
      }
      break;
    default:  // Failed, TimedOut and any larger value
      break;
  }
  return {OpenClass::Failed, code};
}

}  // namespace transfer_plan

namespace chunked {

// With no close code the result is Failed with code 0. A recognised verdict code means Refused.
// Any other code is Failed but keeps the code.
std::pair<OpenFailureKind, std::uint64_t> open_failure_from_connection_error(
    std::optional<std::uint64_t> peer_application_close_code) {
  if (!peer_application_close_code) return {OpenFailureKind::Failed, 0};
  auto code = *peer_application_close_code;
  if (receiver_verdict::classify_reset_code(code)) return {OpenFailureKind::Refused, code};
  return {OpenFailureKind::Failed, code};
}

// open_class comes from classify_open, while the error is chosen by kind: Closed and Failed carry
// the text as a QUIC error, Refused gets the verdict error for the code, and every other kind
// becomes a timeout error.
Opened opened_from_failure(OpenFailureKind kind, std::uint64_t code, std::string_view text) {
  Opened out;
  out.open_class = transfer_plan::classify_open(kind, code).first;
  out.value = code;
  switch (kind) {
    case OpenFailureKind::Closed:
    case OpenFailureKind::Failed:
      out.error = sync_protocol::SyncError::quic(std::string(text));
      break;
    case OpenFailureKind::Refused:
      out.error = sync_protocol::peer_verdict_error(code);
      break;
    default:  // TimedOut and larger kinds, Opened included
      out.error = sync_protocol::SyncError::timeout();
      break;
  }
  return out;
}

}  // namespace chunked
}  // namespace quillmet::p2p::v2
