/*
 * Pins down how sync errors render as text and how receiver verdicts travel as stream-reset codes
 * and are read back. A verdict maps to a reset code, and peer_verdict_error wraps a code into QUIC
 * error text. classify_push_outcome parses that text back into an outcome with a liveness action
 * and a conclusive flag. The open-classification tables map an open failure kind and code to an
 * OpenClass and to an Opened result.
 */
#include "p2p/v2/receiver_verdict.hpp"

#include <gtest/gtest.h>

namespace quillmet::p2p::v2 {
namespace {

using sync_protocol::SyncError;

TEST(SyncError, DisplayTexts) {
  struct Case {
    SyncError error;
    const char* text;
  } cases[] = {
      {SyncError::quic("connect: refused"), "QUIC: connect: refused"},
      {SyncError::too_large(209715201), "too large: 209715201 bytes"},
      {SyncError::timeout(), "timeout"},
      {SyncError::invalid_header("header too large"), "invalid header: header too large"},
      {SyncError::invalid_control("compact decode: unexpected end of input"),
       "invalid control: compact decode: unexpected end of input"},
      {SyncError::unknown_message_type(0x05), "unknown message type: 0x5"},
      {SyncError::unknown_message_type(0xAB), "unknown message type: 0xab"},
      {SyncError::connection("lost"), "connection: lost"},
      {sync_protocol::peer_verdict_error(kVerdictBusy), "QUIC: stream reset by peer: error 203097345"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(ReceiverVerdict, CodesAndNames) {
  EXPECT_EQ(kVerdictBusy, 203'097'345u);
  EXPECT_EQ(kVerdictAlreadyHave, 203'097'346u);
  EXPECT_EQ(kVerdictRejected, 203'097'347u);
  // Each refusal verdict survives the trip through its code, while Accepted has no code at all.
  for (auto v : {ReceiverVerdict::AlreadyHave, ReceiverVerdict::Busy, ReceiverVerdict::Rejected}) {
    EXPECT_EQ(receiver_verdict::classify_reset_code(verdict_code(v)), v) << debug_name(v);
  }
  EXPECT_EQ(verdict_code(ReceiverVerdict::Accepted), std::nullopt);
  EXPECT_EQ(debug_name(ReceiverVerdict::Accepted), "Accepted");
  EXPECT_EQ(debug_name(ReceiverVerdict::Rejected), "Rejected");
  EXPECT_EQ(receiver_verdict::classify_reset_code(std::nullopt), std::nullopt);
  EXPECT_EQ(receiver_verdict::classify_reset_code(0), std::nullopt);
  // A code that differs from a verdict by 2^32 is not a verdict, so the comparison uses all 64
  // bits.
  EXPECT_EQ(receiver_verdict::classify_reset_code(kVerdictBusy + (1ULL << 32)), std::nullopt);
}

// How a push's result text is read back: outcome, liveness action, and whether the
// connection is closed.
TEST(PushOutcomeClassification, OneTable) {
  // Renders a reset code the way a failed push reports it, so the rows feed real error text
  // through the parser.
  auto verdict_text = [](std::uint64_t code) { return sync_protocol::peer_verdict_error(code).text(); };
  // Each row gives the success flag and detail text as input, plus the expected outcome, liveness
  // action and conclusive flag.
  struct Case {
    const char* name;
    bool success;
    std::optional<std::string> detail;
    PushOutcome outcome;
    PushLivenessAction action;
    bool conclusive;
  } cases[] = {
      {"success", true, std::nullopt, PushOutcome::Delivered, PushLivenessAction::Delivered, false},
      {"success with a text", true, verdict_text(kVerdictRejected), PushOutcome::Delivered,
       PushLivenessAction::Delivered, false},
      {"AlreadyHave", false, verdict_text(203097346), PushOutcome::AlreadyHave, PushLivenessAction::Delivered, false},
      {"Busy", false, verdict_text(203097345), PushOutcome::Busy, PushLivenessAction::BusyRefusal, false},
      {"Rejected", false, verdict_text(203097347), PushOutcome::Rejected, PushLivenessAction::ExplicitRejection,
       false},
      {"code 0", false, verdict_text(0), PushOutcome::OtherReset, PushLivenessAction::NotCounted, false},
      {"verdict plus 2^32", false, verdict_text(4'498'064'641ULL), PushOutcome::OtherReset,
       PushLivenessAction::NotCounted, false},
      {"no marker", false, "QUIC: connect: connection refused", PushOutcome::NoResetCode,
       PushLivenessAction::CountedFailure, true},
      {"no text", false, std::nullopt, PushOutcome::NoResetCode, PushLivenessAction::CountedFailure, true},
      {"last marker counts", false, "stream reset by peer: error 1; then stream reset by peer: error 203097347",
       PushOutcome::Rejected, PushLivenessAction::ExplicitRejection, false},
      {"words after the number", false, "QUIC: stream reset by peer: error 203097345 while writing",
       PushOutcome::NoResetCode, PushLivenessAction::CountedFailure, true},
      {"white space around", false, "QUIC: stream reset by peer: error   203097345 \n", PushOutcome::Busy,
       PushLivenessAction::BusyRefusal, false},
      {"leading zeros", false, "stream reset by peer: error 000203097345", PushOutcome::Busy,
       PushLivenessAction::BusyRefusal, false},
      {"overflowing number", false, "stream reset by peer: error 18446744073709551616", PushOutcome::NoResetCode,
       PushLivenessAction::CountedFailure, true},
      {"nothing after the marker", false, "stream reset by peer: error ", PushOutcome::NoResetCode,
       PushLivenessAction::CountedFailure, true},
      {"sign", false, "stream reset by peer: error +5", PushOutcome::NoResetCode, PushLivenessAction::CountedFailure,
       true},
      {"largest code", false, "stream reset by peer: error 18446744073709551615", PushOutcome::OtherReset,
       PushLivenessAction::NotCounted, false},
  };
  // The rows show these rules. Success wins over any text, and the last marker in the text is the
  // one used. Whitespace may surround the digits and leading zeros are accepted. A sign, trailing
  // words or a value above 2^64-1 means there is no code. A non-verdict code gives OtherReset,
  // which is not counted, and only NoResetCode is conclusive.
  for (const auto& c : cases) {
    std::optional<std::string_view> detail;
    if (c.detail) detail = *c.detail;
    auto outcome = receiver_verdict::classify_push_outcome(c.success, detail);
    EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(c.outcome)) << c.name;
    EXPECT_EQ(outcome.liveness_action(), c.action) << c.name;
    EXPECT_EQ(outcome.is_conclusive_failure(), c.conclusive) << c.name;
  }
  // verdict_from_failure_detail returns just the verdict, and nothing for absent text or text
  // without a reset code.
  EXPECT_EQ(receiver_verdict::verdict_from_failure_detail(verdict_text(kVerdictAlreadyHave)),
            ReceiverVerdict::AlreadyHave);
  EXPECT_EQ(receiver_verdict::verdict_from_failure_detail(std::nullopt), std::nullopt);
  EXPECT_EQ(receiver_verdict::verdict_from_failure_detail("timeout"), std::nullopt);
}

TEST(OpenClassification, OneTable) {
  struct Case {
    OpenFailureKind kind;
    std::uint64_t code;
    OpenClass open_class;
  } cases[] = {
      {OpenFailureKind::Opened, 4096, OpenClass::Opened},
      {OpenFailureKind::Failed, 0, OpenClass::Failed},
      {OpenFailureKind::TimedOut, 0, OpenClass::Failed},
      {static_cast<OpenFailureKind>(9), kVerdictBusy, OpenClass::Failed},
      {OpenFailureKind::Closed, 0, OpenClass::Inconclusive},
      {OpenFailureKind::Closed, kVerdictBusy, OpenClass::Inconclusive},
      {OpenFailureKind::Refused, kVerdictBusy, OpenClass::Busy},
      {OpenFailureKind::Refused, kVerdictAlreadyHave, OpenClass::AlreadyHave},
      {OpenFailureKind::Refused, kVerdictRejected, OpenClass::Rejected},
      {OpenFailureKind::Refused, 0, OpenClass::Inconclusive},
      {OpenFailureKind::Refused, 77, OpenClass::Inconclusive},
  };
  // The code always comes back unchanged. Only Refused with a verdict code yields a verdict class.
  // Closed is inconclusive whatever the code, an unlisted kind value falls to Failed, and Refused
  // with a non-verdict code is inconclusive.
  for (const auto& c : cases) {
    auto [cls, code] = transfer_plan::classify_open(c.kind, c.code);
    EXPECT_EQ(cls, c.open_class) << static_cast<int>(c.kind) << " " << c.code;
    EXPECT_EQ(code, c.code);
  }
}

TEST(OpenClassification, FailureResults) {
  using chunked::open_failure_from_connection_error;
  // A connection error carrying a verdict code counts as a refusal. Any other code is a plain
  // failure, and a missing code becomes failure code 0.
  EXPECT_EQ(open_failure_from_connection_error(kVerdictRejected),
            std::pair(OpenFailureKind::Refused, kVerdictRejected));
  EXPECT_EQ(open_failure_from_connection_error(42), std::pair(OpenFailureKind::Failed, std::uint64_t{42}));
  EXPECT_EQ(open_failure_from_connection_error(std::nullopt), std::pair(OpenFailureKind::Failed, std::uint64_t{0}));

  struct Case {
    OpenFailureKind kind;
    std::uint64_t code;
    Opened expected;
  } cases[] = {
      {OpenFailureKind::Closed, 0, {OpenClass::Inconclusive, 0, SyncError::quic("early data rejected")}},
      {OpenFailureKind::Failed, 5, {OpenClass::Failed, 5, SyncError::quic("early data rejected")}},
      {OpenFailureKind::Refused, kVerdictBusy,
       {OpenClass::Busy, kVerdictBusy, sync_protocol::peer_verdict_error(kVerdictBusy)}},
      {OpenFailureKind::TimedOut, 0, {OpenClass::Failed, 0, SyncError::timeout()}},
  };
  // The given message becomes a QUIC error. The exceptions are a refusal, which carries the
  // verdict error text, and a timeout, which carries the timeout error.
  for (const auto& c : cases) {
    EXPECT_EQ(chunked::opened_from_failure(c.kind, c.code, "early data rejected"), c.expected)
        << static_cast<int>(c.kind);
  }
}

}  // namespace
}  // namespace quillmet::p2p::v2
