#pragma once
// User commands for the daemon. Front ends never act on the daemon: they queue a PeerCommand
// here and the daemon drains the queue on its next fast-ops pass, in arrival order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.hpp"

namespace quillmet::p2p::control {

// One optional field per changeable setting. optional<optional<string>> tells "leave" (outer
// absent) from "clear" (inner absent) from "set".
struct SettingsUpdateFields {
  std::optional<bool> sync_enabled;
  std::optional<bool> auto_start;
  std::optional<bool> notifications;
  std::optional<std::uint64_t> sync_interval_ms;
  std::optional<std::uint64_t> max_file_size_mb;
  std::optional<std::uint16_t> listen_port;
  std::optional<bool> enable_iroh;
  std::optional<std::uint64_t> max_peers;
  std::optional<bool> auto_discover;
  std::optional<bool> use_browser_ui;
  std::optional<std::uint64_t> direct_send_threshold_mb;
  std::optional<std::string> hotkey;
  std::optional<std::optional<std::string>> hub_url;
  std::optional<std::optional<std::string>> group_token;
  std::optional<std::optional<std::string>> relay_url;
  std::optional<bool> peer_relay_enabled;
  std::optional<bool> n0_relay_enabled;
  std::optional<std::uint64_t> sync_max_files;
  std::optional<std::uint64_t> sync_max_age_days;
  std::optional<std::uint64_t> sync_max_size_mb;
  std::optional<std::uint64_t> broadcast_queue_size;
  std::optional<bool> auto_accept_files;
  std::optional<std::string> received_files_dir;
  bool operator==(const SettingsUpdateFields&) const = default;
};

namespace cmd {
struct Add { std::string name; std::string addr; std::optional<std::string> auth_code; bool operator==(const Add&) const = default; };
struct AddFromUri { std::string uri; bool operator==(const AddFromUri&) const = default; };
struct Remove { std::string name; bool operator==(const Remove&) const = default; };
struct Connect { std::string addr; bool operator==(const Connect&) const = default; };
struct ConnectByName { std::string name; bool operator==(const ConnectByName&) const = default; };
struct Update {
  std::string addr;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> addresses;
  // Present with an absent inner value clears the stored code.
  std::optional<std::optional<std::string>> auth_code;
  bool operator==(const Update&) const = default;
};
struct Activate { std::string addr; bool operator==(const Activate&) const = default; };
struct ActivateByName { std::string name; bool operator==(const ActivateByName&) const = default; };
struct Deactivate { std::string addr; bool operator==(const Deactivate&) const = default; };
struct DeactivateByName { std::string name; bool operator==(const DeactivateByName&) const = default; };
struct List { bool operator==(const List&) const = default; };
struct PauseSync { bool operator==(const PauseSync&) const = default; };
struct ResumeSync { bool operator==(const ResumeSync&) const = default; };
struct ToggleSync { bool operator==(const ToggleSync&) const = default; };
struct ReconnectHub {
  std::optional<std::string> hub_url;
  std::optional<std::string> group_token;
  std::optional<std::string> relay_url;
  bool operator==(const ReconnectHub&) const = default;
};
struct UpdateSettings { SettingsUpdateFields fields; bool operator==(const UpdateSettings&) const = default; };
struct RetryTransferPath { std::string file_path; bool operator==(const RetryTransferPath&) const = default; };
struct RetryTransfer { std::string file_path; Bytes data; std::string content_type; bool operator==(const RetryTransfer&) const = default; };
struct CopyTextAndBroadcast { std::string text; bool operator==(const CopyTextAndBroadcast&) const = default; };
struct BroadcastText { std::string text; bool operator==(const BroadcastText&) const = default; };
struct CopyPathLocal { std::string file_path; bool operator==(const CopyPathLocal&) const = default; };
struct CopyImageAndBroadcast { Bytes data; std::string mime; bool operator==(const CopyImageAndBroadcast&) const = default; };
struct CopyFileAndBroadcast { Bytes data; std::string name; bool operator==(const CopyFileAndBroadcast&) const = default; };
struct SendPushToken { bool operator==(const SendPushToken&) const = default; };
struct Reconnect { std::string name; bool operator==(const Reconnect&) const = default; };
struct ReconnectAll { bool operator==(const ReconnectAll&) const = default; };
struct ResetState {
  std::optional<std::pair<std::string, std::string>> restore_peer;  // (name, address)
  bool operator==(const ResetState&) const = default;
};
struct KillIrohListener { std::string reason; bool operator==(const KillIrohListener&) const = default; };
}  // namespace cmd

// Variant order is the declaration order of the command kinds.
using PeerCommand = std::variant<
    cmd::Add, cmd::AddFromUri, cmd::Remove, cmd::Connect, cmd::ConnectByName, cmd::Update, cmd::Activate,
    cmd::ActivateByName, cmd::Deactivate, cmd::DeactivateByName, cmd::List, cmd::PauseSync, cmd::ResumeSync,
    cmd::ToggleSync, cmd::ReconnectHub, cmd::UpdateSettings, cmd::RetryTransferPath, cmd::RetryTransfer,
    cmd::CopyTextAndBroadcast, cmd::BroadcastText, cmd::CopyPathLocal, cmd::CopyImageAndBroadcast,
    cmd::CopyFileAndBroadcast, cmd::SendPushToken, cmd::Reconnect, cmd::ReconnectAll, cmd::ResetState,
    cmd::KillIrohListener>;

std::string_view variant_name(const PeerCommand& c);
// The log form: variant name, then fields and values ("Add { name: \"n\", addr: \"a\", auth_code: None }").
std::string debug_string(const PeerCommand& c);
std::string debug_string(const SettingsUpdateFields& f);

inline constexpr std::size_t kMaxPendingCommands = 256;

namespace command {
// Appends to the process-wide queue; the error text when it is full.
std::expected<void, std::string> queue_impl(PeerCommand c);
std::size_t pending_for_test();
void clear_for_test();
}  // namespace command

// What a control-socket request line stands for: a user command, or one of the queries that
// the socket answers itself.
struct ControlCommand {
  struct Status { bool operator==(const Status&) const = default; };
  struct ListPeers { bool operator==(const ListPeers&) const = default; };
  struct History {
    std::optional<std::string> filter;  // none: every kind
    std::size_t limit = 20;
    bool operator==(const History&) const = default;
  };
  std::variant<PeerCommand, Status, ListPeers, History> value;
  bool operator==(const ControlCommand&) const = default;
};

namespace command {
// The request line (no newline) for a command; a command without a line form gives
// "PeerCommand::<variant>".
std::expected<std::string, std::string> serialize_control_command_wire(const ControlCommand& c);
}  // namespace command

class CommandSource {
 public:
  virtual ~CommandSource() = default;
  // Every pending command, oldest first; the source is empty afterwards.
  virtual std::vector<PeerCommand> take_commands() = 0;
};

class GlobalCommandSource final : public CommandSource {
 public:
  std::vector<PeerCommand> take_commands() override;
};

namespace result_codes {
// 404 when the text contains "not found" in any case, else 500.
int map_error_to_code(std::string_view error);
}  // namespace result_codes

}  // namespace quillmet::p2p::control
