/*
 * Keeps the process-wide queue of user commands and renders commands for logs and for the control
 * socket's line protocol. Front ends append through command::queue_impl, which refuses once
 * kMaxPendingCommands are waiting, and the daemon empties the queue through
 * GlobalCommandSource::take_commands. debug_string builds a Rust-style text from the overloaded
 * dbg helpers and the Fields builder, masking secret fields. serialize_control_command_wire gives
 * the request line that the control socket's parser reads back.
 */
#include "p2p/control/command.hpp"

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "common/global.hpp"
#include "common/text.hpp"
#include "logging/log.hpp"

namespace quillmet::p2p::control {
namespace {

constexpr logging::Target kLog{"quillmet::p2p::control::command"};

// The pending queue, a function-local static created on first use and shared by queue_impl,
// take_commands and the test hooks.
Global<std::vector<PeerCommand>>& pending() {
  static Global<std::vector<PeerCommand>> g;
  return g;
}

// Rust-style debug rendering of field values.
std::string dbg(const std::string& s) { return debug_text::quote(s); }
std::string dbg(bool b) { return b ? "true" : "false"; }
template <class N>
  requires std::is_integral_v<N>
std::string dbg(N n) { return std::to_string(n); }
// Bytes print as a list of decimal values: bytes 1 and 255 give "[1, 255]", and an empty buffer
// gives "[]".
std::string dbg(const Bytes& b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(b[i]);
  }
  return out + "]";
}
std::string dbg(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += dbg(v[i]);
  }
  return out + "]";
}
std::string dbg(const std::pair<std::string, std::string>& p) { return "(" + dbg(p.first) + ", " + dbg(p.second) + ")"; }
// Declared before the templates that call it, so the call made from Fields::add resolves for a
// SettingsUpdateFields value.
std::string dbg(const SettingsUpdateFields& f);
template <class T>
std::string dbg(const std::optional<T>& o) {
  // Nesting follows the type: a cleared optional<optional<string>> prints Some(None), an untouched
  // one None, a set one Some(Some("x")).
  return o ? "Some(" + dbg(*o) + ")" : std::string("None");
}

// Accumulates "name: value" pairs; the first add opens " { " and each later one adds ", ".
struct Fields {
  std::string out;
  bool first = true;
  template <class T>
  Fields& add(std::string_view name, const T& v) {
    out += first ? " { " : ", ";
    first = false;
    out += fmt::format("{}: {}", name, dbg(v));
    return *this;
  }
  // A variant without fields stays a bare name such as "PauseSync"; otherwise the braces close, as
  // in Remove { name: "a" }.
  std::string done(std::string_view variant) const { return std::string(variant) + out + (first ? "" : " }"); }
};

// Fields print in declaration order. Only a set group token is masked: Some(Some(x)) prints
// Some(Some("[redacted]")), while Some(None) and None stay visible, so the log still tells a clear
// from a leave.
std::string dbg(const SettingsUpdateFields& f) {
  return Fields{}
      .add("sync_enabled", f.sync_enabled)
      .add("auto_start", f.auto_start)
      .add("notifications", f.notifications)
      .add("sync_interval_ms", f.sync_interval_ms)
      .add("max_file_size_mb", f.max_file_size_mb)
      .add("listen_port", f.listen_port)
      .add("enable_iroh", f.enable_iroh)
      .add("max_peers", f.max_peers)
      .add("auto_discover", f.auto_discover)
      .add("use_browser_ui", f.use_browser_ui)
      .add("direct_send_threshold_mb", f.direct_send_threshold_mb)
      .add("hotkey", f.hotkey)
      .add("hub_url", f.hub_url)
      .add("group_token", f.group_token.has_value() && f.group_token->has_value()
                               ? std::optional<std::optional<std::string>>(std::optional<std::string>("[redacted]"))
                               : f.group_token)
      .add("relay_url", f.relay_url)
      .add("peer_relay_enabled", f.peer_relay_enabled)
      .add("n0_relay_enabled", f.n0_relay_enabled)
      .add("sync_max_files", f.sync_max_files)
      .add("sync_max_age_days", f.sync_max_age_days)
      .add("sync_max_size_mb", f.sync_max_size_mb)
      .add("broadcast_queue_size", f.broadcast_queue_size)
      .add("auto_accept_files", f.auto_accept_files)
      .add("received_files_dir", f.received_files_dir)
      .done("SettingsUpdateFields");
}

}  // namespace

// Indexes the table by the variant's index, so the names must follow the PeerCommand declaration
// order; the static_assert checks only that the counts match, not the order.
std::string_view variant_name(const PeerCommand& c) {
  static constexpr std::string_view kNames[] = {
      "Add", "AddFromUri", "Remove", "Connect", "ConnectByName", "Update", "Activate",
      "ActivateByName", "Deactivate", "DeactivateByName", "List", "PauseSync", "ResumeSync",
      "ToggleSync", "ReconnectHub", "UpdateSettings", "RetryTransferPath", "RetryTransfer",
      "CopyTextAndBroadcast", "BroadcastText", "CopyPathLocal", "CopyImageAndBroadcast",
      "CopyFileAndBroadcast", "SendPushToken", "Reconnect", "ReconnectAll", "ResetState",
      "KillIrohListener"};
  static_assert(std::size(kNames) == std::variant_size_v<PeerCommand>);
  return kNames[c.index()];
}

std::string debug_string(const SettingsUpdateFields& f) { return dbg(f); }

std::string debug_string(const PeerCommand& c) {
  // Secrets (auth codes, group tokens) never reach the log in the clear.
  auto secret = [](const std::optional<std::string>& v) {
    return v ? std::optional<std::string>("[redacted]") : std::nullopt;
  };
  // Each branch adds the fields of one command kind. Kinds with no branch (List, PauseSync,
  // ResumeSync, ToggleSync, SendPushToken, ReconnectAll) have no fields and print as their bare
  // name.
  Fields f;
  // For Update, a present auth_code keeps its shape: Some(Some(x)) becomes
  // Some(Some("[redacted]")) and a clear stays Some(None).
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, cmd::Add>) f.add("name", v.name).add("addr", v.addr).add("auth_code", secret(v.auth_code));
        else if constexpr (std::is_same_v<T, cmd::AddFromUri>) f.add("uri", v.uri);
        else if constexpr (std::is_same_v<T, cmd::Remove> || std::is_same_v<T, cmd::ConnectByName> ||
                           std::is_same_v<T, cmd::ActivateByName> || std::is_same_v<T, cmd::DeactivateByName> ||
                           std::is_same_v<T, cmd::Reconnect>)
          f.add("name", v.name);
        else if constexpr (std::is_same_v<T, cmd::Connect> || std::is_same_v<T, cmd::Activate> ||
                           std::is_same_v<T, cmd::Deactivate>)
          f.add("addr", v.addr);
        else if constexpr (std::is_same_v<T, cmd::Update>)
          f.add("addr", v.addr).add("name", v.name).add("addresses", v.addresses)
              .add("auth_code", v.auth_code ? std::optional<std::optional<std::string>>(secret(*v.auth_code)) : std::nullopt);
        else if constexpr (std::is_same_v<T, cmd::ReconnectHub>)
          f.add("hub_url", v.hub_url).add("group_token", secret(v.group_token)).add("relay_url", v.relay_url);
        else if constexpr (std::is_same_v<T, cmd::UpdateSettings>) f.add("fields", v.fields);
        else if constexpr (std::is_same_v<T, cmd::RetryTransferPath> || std::is_same_v<T, cmd::CopyPathLocal>)
          f.add("file_path", v.file_path);
        else if constexpr (std::is_same_v<T, cmd::RetryTransfer>)
          f.add("file_path", v.file_path).add("data", v.data).add("content_type", v.content_type);
        else if constexpr (std::is_same_v<T, cmd::CopyTextAndBroadcast> || std::is_same_v<T, cmd::BroadcastText>)
          f.add("text", v.text);
        else if constexpr (std::is_same_v<T, cmd::CopyImageAndBroadcast>) f.add("data", v.data).add("mime", v.mime);
        else if constexpr (std::is_same_v<T, cmd::CopyFileAndBroadcast>) f.add("data", v.data).add("name", v.name);
        else if constexpr (std::is_same_v<T, cmd::ResetState>) f.add("restore_peer", v.restore_peer);
        else if constexpr (std::is_same_v<T, cmd::KillIrohListener>) f.add("reason", v.reason);
      },
      c);
  return f.done(variant_name(c));
}

namespace command {

// The size check and the append run inside one pending().with call on the queue. With 256 commands
// waiting, the next call logs a warning and returns "command queue full (256 pending) — retry
// shortly", and that command is not kept.
std::expected<void, std::string> queue_impl(PeerCommand c) {
  return pending().with([&](std::vector<PeerCommand>& q) -> std::expected<void, std::string> {
    auto n = q.size();
    if (n < kMaxPendingCommands) {
      q.push_back(std::move(c));
      return {};
    }
    kLog.warn("Pending command queue full ({} commands) — rejecting new command; the daemon is not draining", n);
    return std::unexpected(fmt::format("command queue full ({} pending) — retry shortly", n));
  });
}

std::size_t pending_for_test() {
  return pending().read([](const std::vector<PeerCommand>& q) { return q.size(); });
}

void clear_for_test() { pending().reset_for_test(); }

}  // namespace command

// Swaps in an empty list and hands back what was queued, so anything queued afterwards waits for
// the next call.
std::vector<PeerCommand> GlobalCommandSource::take_commands() {
  return pending().replace({});
}

namespace result_codes {
// Case is ignored: "Peer Not Found" and "NOT FOUND" both give 404; any other text, an empty one
// included, gives 500.
int map_error_to_code(std::string_view error) {
  return text::contains_ignore_ascii_case(error, "not found") ? 404 : 500;
}
}  // namespace result_codes

}  // namespace quillmet::p2p::control

namespace quillmet::p2p::control::command {

// Only the kinds that the control socket's parser accepts get a line; any other kind fails with
// its variant name, so Connect gives the error "PeerCommand::Connect".
std::expected<std::string, std::string> serialize_control_command_wire(const ControlCommand& c) {
  using R = std::expected<std::string, std::string>;
  if (std::holds_alternative<ControlCommand::Status>(c.value)) return "status";
  if (std::holds_alternative<ControlCommand::ListPeers>(c.value)) return "list-peers";
  if (const auto* h = std::get_if<ControlCommand::History>(&c.value)) {
    // A missing filter is written as "all", which the parser reads back as no filter: History with
    // no filter and limit 20 gives "history all 20".
    return fmt::format("history {} {}", h->filter.value_or("all"), h->limit);
  }
  const auto& pc = std::get<PeerCommand>(c.value);
  return std::visit(
      [&](const auto& v) -> R {
        using T = std::decay_t<decltype(v)>;
        // List shares the list-peers line with the ListPeers query, and the parser reads that line
        // as ListPeers.
        if constexpr (std::is_same_v<T, cmd::List>) {
          return "list-peers";
        } else if constexpr (std::is_same_v<T, cmd::Add>) {
          // The auth code, when present, is the fourth word, where the add-peer parser looks for
          // it.
          if (v.auth_code) return fmt::format("add-peer {} {} {}", v.name, v.addr, *v.auth_code);
          return fmt::format("add-peer {} {}", v.name, v.addr);
        } else if constexpr (std::is_same_v<T, cmd::AddFromUri>) {
          return fmt::format("add-uri {}", v.uri);
        } else if constexpr (std::is_same_v<T, cmd::Remove>) {
          return fmt::format("remove-peer {}", v.name);
        } else if constexpr (std::is_same_v<T, cmd::PauseSync>) {
          return "pause";
        } else if constexpr (std::is_same_v<T, cmd::ResumeSync>) {
          return "resume";
        } else if constexpr (std::is_same_v<T, cmd::ToggleSync>) {
          return "toggle";
        } else if constexpr (std::is_same_v<T, cmd::RetryTransferPath>) {
          return fmt::format("retry-transfer {}", v.file_path);
        } else if constexpr (std::is_same_v<T, cmd::CopyTextAndBroadcast> || std::is_same_v<T, cmd::BroadcastText>) {
          // Both text kinds share one line form, which the parser turns back into
          // CopyTextAndBroadcast.
          return fmt::format("copy-to-clipboard {}", v.text);
        } else {
          return std::unexpected(fmt::format("PeerCommand::{}", variant_name(pc)));
        }
      },
      pc);
}

}  // namespace quillmet::p2p::control::command
