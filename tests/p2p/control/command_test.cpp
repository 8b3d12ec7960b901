/*
 * Tests the process-wide pending command queue, which the control socket fills and the daemon
 * drains through GlobalCommandSource. It also covers the wire replies, the mapping from error text
 * to result code, and the debug text of commands. The queue keeps arrival order, holds at most 256
 * commands, and take_commands empties it in one call. The fixture clears the queue before and
 * after each test because every test shares it.
 */
#include "p2p/control/command.hpp"

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "p2p/control/control_socket.hpp"

namespace quillmet::p2p::control {
namespace {

class CommandQueue : public ::testing::Test {
 protected:
  void SetUp() override { command::clear_for_test(); }
  void TearDown() override { command::clear_for_test(); }
};

TEST_F(CommandQueue, KeepsArrivalOrderAndDrainsWhole) {
  ASSERT_TRUE(command::queue_impl(cmd::Add{"a", "1.2.3.4:5", std::nullopt}));
  ASSERT_TRUE(command::queue_impl(cmd::PauseSync{}));
  ASSERT_TRUE(command::queue_impl(cmd::Remove{"a"}));
  GlobalCommandSource source;
  // Draining through the CommandSource base reference checks that GlobalCommandSource overrides
  // take_commands.
  CommandSource& iface = source;
  auto got = iface.take_commands();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], PeerCommand(cmd::Add{"a", "1.2.3.4:5", std::nullopt}));
  EXPECT_EQ(got[1], PeerCommand(cmd::PauseSync{}));
  EXPECT_EQ(got[2], PeerCommand(cmd::Remove{"a"}));
  // A second drain finds nothing, because the first one took every command.
  EXPECT_TRUE(iface.take_commands().empty());
}

TEST_F(CommandQueue, RefusesThe257th) {
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(command::queue_impl(cmd::List{}));
  // 255 commands plus this one fill the queue to exactly its limit.
  ASSERT_TRUE(command::queue_impl(cmd::List{}));  // the 256th still fits
  logging::Capture cap;
  // The refused command is not added. The error text names the limit, and a warning says the
  // daemon is not draining.
  auto r = command::queue_impl(cmd::ToggleSync{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "command queue full (256 pending) — retry shortly");
  EXPECT_EQ(command::pending_for_test(), 256u);
  EXPECT_TRUE(cap.contains(logging::Level::Warn,
                           "Pending command queue full (256 commands) — rejecting new command; the daemon is not draining"));
  // The pending commands are untouched and none of them is the refused one.
  auto all = GlobalCommandSource{}.take_commands();
  EXPECT_EQ(all.size(), 256u);
  for (const auto& c : all) EXPECT_EQ(c, PeerCommand(cmd::List{}));
}

TEST_F(CommandQueue, ControlSocketReply) {
  EXPECT_EQ(queue_peer_command_response(cmd::PauseSync{}, "sync paused").to_wire(), "OK: sync paused\n");
  // The PauseSync queued above plus these 255 List commands fill the queue. ResumeSync is then
  // refused, and the queue error comes back as an ERR reply.
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(command::queue_impl(cmd::List{}));
  EXPECT_EQ(queue_peer_command_response(cmd::ResumeSync{}, "resumed").to_wire(),
            "ERR: command queue full (256 pending) — retry shortly\n");
}

TEST(ControlWireResponse, Encoding) {
  EXPECT_EQ(ControlWireResponse::ok("done").to_wire(), "OK: done\n");
  EXPECT_EQ(ControlWireResponse::err("bad").to_wire(), "ERR: bad\n");
  // raw sends its text unchanged but adds a final newline when one is missing, so an empty raw
  // reply is a lone newline.
  EXPECT_EQ(ControlWireResponse::raw("a\nb\n").to_wire(), "a\nb\n");
  EXPECT_EQ(ControlWireResponse::raw("a\nb").to_wire(), "a\nb\n");
  EXPECT_EQ(ControlWireResponse::raw("").to_wire(), "\n");
}

TEST(ResultCodes, MapErrorToCode) {
  struct Case {
    std::string_view text;
    int code;
  };
  // Any text containing "not found", in any letter case, maps to 404. Everything else maps to 500,
  // including an empty text and "notfound" without the space.
  const Case cases[] = {{"Peer Not Found", 404}, {"not found", 404}, {"file NOT FOUND on disk", 404},
                        {"", 500},               {"notfound", 500},  {"queue full", 500}};
  for (const auto& c : cases) EXPECT_EQ(result_codes::map_error_to_code(c.text), c.code) << c.text;
}

TEST(PeerCommandDebug, VariantNamesFieldsAndNoSecrets) {
  struct Case {
    PeerCommand cmd;
    std::string text;
  };
  SettingsUpdateFields fields;
  fields.sync_enabled = true;
  // An empty optional inside the optional means clear, shown as Some(None). Fields left untouched
  // show as None.
  fields.hub_url = std::optional<std::string>();  // clear
  fields.group_token = std::optional<std::string>("secret-token");
  // Text values are quoted, optionals show as None or Some(...), and auth codes and group tokens
  // appear only as [redacted].
  std::vector<Case> cases = {
      {cmd::List{}, "List"},
      {cmd::Add{"laptop", "10.0.0.2:19231", std::nullopt}, "Add { name: \"laptop\", addr: \"10.0.0.2:19231\", auth_code: None }"},
      {cmd::Add{"laptop", "a", "1234"}, "Add { name: \"laptop\", addr: \"a\", auth_code: Some(\"[redacted]\") }"},
      {cmd::Update{"a", std::nullopt, std::vector<std::string>{"x", "y"}, std::optional<std::string>()},
       "Update { addr: \"a\", name: None, addresses: Some([\"x\", \"y\"]), auth_code: Some(None) }"},
      {cmd::ReconnectHub{std::nullopt, "tok", std::nullopt},
       "ReconnectHub { hub_url: None, group_token: Some(\"[redacted]\"), relay_url: None }"},
      {cmd::CopyImageAndBroadcast{Bytes{1, 2}, "image/png"}, "CopyImageAndBroadcast { data: [1, 2], mime: \"image/png\" }"},
      {cmd::ResetState{std::pair<std::string, std::string>{"p", "q"}}, "ResetState { restore_peer: Some((\"p\", \"q\")) }"},
      {cmd::KillIrohListener{"test"}, "KillIrohListener { reason: \"test\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.cmd), c.text);
  auto settings = debug_string(PeerCommand(cmd::UpdateSettings{fields}));
  EXPECT_NE(settings.find("sync_enabled: Some(true)"), std::string::npos);
  EXPECT_NE(settings.find("hub_url: Some(None)"), std::string::npos);
  EXPECT_NE(settings.find("relay_url: None"), std::string::npos);
  // The group token's value must not appear anywhere in the settings debug text.
  EXPECT_EQ(settings.find("secret-token"), std::string::npos);
  EXPECT_EQ(variant_name(PeerCommand(cmd::KillIrohListener{})), "KillIrohListener");
  // Pins KillIrohListener at index 27 of the PeerCommand variant.
  EXPECT_EQ(PeerCommand(cmd::KillIrohListener{}).index(), 27u);
}

}  // namespace
}  // namespace quillmet::p2p::control
