/*
 * Tests the one-line text form of control commands. serialize_control_command_wire gives each
 * supported command the line a client would type, parse_request_line reads such lines back as the
 * same command, and commands without a line form produce an error naming their PeerCommand
 * variant. ListPeers and the peer List command give the same line, as do CopyTextAndBroadcast and
 * BroadcastText.
 */
#include <gtest/gtest.h>

#include "p2p/control/command.hpp"
#include "p2p/control/control_socket.hpp"

namespace quillmet::p2p::control {
namespace {

// Wraps a peer command in the ControlCommand that carries it.
ControlCommand peer(PeerCommand c) { return ControlCommand{std::move(c)}; }

TEST(ControlCommandWireTest, CommandsWithALineFormAndTheirLines) {
  struct Case {
    ControlCommand command;
    std::string line;
  };
  // A History with no filter is written as "all", and its limit is always written, even 0. The
  // auth code is appended only when set. Names, paths and text go in unquoted, with their spaces
  // kept.
  std::vector<Case> cases = {
      {ControlCommand{ControlCommand::Status{}}, "status"},
      {ControlCommand{ControlCommand::ListPeers{}}, "list-peers"},
      {peer(cmd::List{}), "list-peers"},
      {ControlCommand{ControlCommand::History{std::nullopt, 10}}, "history all 10"},
      {ControlCommand{ControlCommand::History{"images", 0}}, "history images 0"},
      {peer(cmd::Add{"n", "a", std::nullopt}), "add-peer n a"},
      {peer(cmd::Add{"n", "a", "1234"}), "add-peer n a 1234"},
      {peer(cmd::AddFromUri{"quillmet://x"}), "add-uri quillmet://x"},
      {peer(cmd::Remove{"my laptop"}), "remove-peer my laptop"},
      {peer(cmd::PauseSync{}), "pause"},
      {peer(cmd::ResumeSync{}), "resume"},
      {peer(cmd::ToggleSync{}), "toggle"},
      {peer(cmd::RetryTransferPath{"/tmp/a b"}), "retry-transfer /tmp/a b"},
      {peer(cmd::CopyTextAndBroadcast{"hi there"}), "copy-to-clipboard hi there"},
      {peer(cmd::BroadcastText{"hi"}), "copy-to-clipboard hi"},
  };
  for (const auto& c : cases) {
    auto line = command::serialize_control_command_wire(c.command);
    ASSERT_TRUE(line.has_value()) << c.line;
    EXPECT_EQ(*line, c.line);
  }
}

TEST(ControlCommandWireTest, LinesReadBackAsTheSameCommand) {
  // The text "two  words" keeps its double space through the round trip, and a peer name with a
  // space reads back whole.
  std::vector<ControlCommand> commands = {
      ControlCommand{ControlCommand::History{std::nullopt, 10}},
      ControlCommand{ControlCommand::History{"files", 3}},
      ControlCommand{ControlCommand::Status{}},
      peer(cmd::Add{"n", "a", "code"}),
      peer(cmd::Remove{"my laptop"}),
      peer(cmd::AddFromUri{"quillmet://x"}),
      peer(cmd::RetryTransferPath{"/tmp/a b"}),
      peer(cmd::CopyTextAndBroadcast{"two  words"}),
      peer(cmd::ToggleSync{}),
  };
  for (const auto& c : commands) {
    auto line = command::serialize_control_command_wire(c).value();
    // Comparing ParsedRequest values checks both that the line parses as a command and that every
    // field matches.
    EXPECT_EQ(control_socket::parse_request_line(line), ParsedRequest(c)) << line;
  }
}

TEST(ControlCommandWireTest, CommandsWithoutALineFormNameTheirVariant) {
  struct Case {
    PeerCommand command;
    std::string error;
  };
  // For each of these the error is "PeerCommand::" followed by the variant name, and default-built
  // values are used.
  std::vector<Case> cases = {
      {cmd::Connect{}, "PeerCommand::Connect"},
      {cmd::ConnectByName{}, "PeerCommand::ConnectByName"},
      {cmd::Update{}, "PeerCommand::Update"},
      {cmd::Activate{}, "PeerCommand::Activate"},
      {cmd::ActivateByName{}, "PeerCommand::ActivateByName"},
      {cmd::Deactivate{}, "PeerCommand::Deactivate"},
      {cmd::DeactivateByName{}, "PeerCommand::DeactivateByName"},
      {cmd::ReconnectHub{}, "PeerCommand::ReconnectHub"},
      {cmd::UpdateSettings{}, "PeerCommand::UpdateSettings"},
      {cmd::RetryTransfer{}, "PeerCommand::RetryTransfer"},
      {cmd::CopyPathLocal{}, "PeerCommand::CopyPathLocal"},
      {cmd::CopyImageAndBroadcast{}, "PeerCommand::CopyImageAndBroadcast"},
      {cmd::CopyFileAndBroadcast{}, "PeerCommand::CopyFileAndBroadcast"},
      {cmd::SendPushToken{}, "PeerCommand::SendPushToken"},
      {cmd::Reconnect{}, "PeerCommand::Reconnect"},
      {cmd::ReconnectAll{}, "PeerCommand::ReconnectAll"},
      {cmd::ResetState{}, "PeerCommand::ResetState"},
      {cmd::KillIrohListener{}, "PeerCommand::KillIrohListener"},
  };
  for (const auto& c : cases) {
    auto line = command::serialize_control_command_wire(peer(c.command));
    // ASSERT stops the loop before line.error() is read, which would be invalid if a line had been
    // produced.
    ASSERT_FALSE(line.has_value()) << c.error;
    EXPECT_EQ(line.error(), c.error);
  }
}

}  // namespace
}  // namespace quillmet::p2p::control
