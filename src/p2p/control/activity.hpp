#pragma once
// The activity log: the short history of notable events that the user interfaces show,
// newest first and at most 100 events, kept in one process-wide list and rewritten to
// "activity.toml" after every recording so that it survives restarts. Recording, persisting
// and restoring are best-effort and report nothing to the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "settings/list_store.hpp"

namespace quillmet::p2p::control {

// Recorders pass the kind by its number; it is stored as its text.
enum class ActivityEventType : std::uint8_t {
  PeerRemoved = 0,
  RemovedPeerStillSyncing = 1,
  ProjectionGuard = 2,
  SyncSent = 3,
  SyncReceived = 4,
  SyncFailed = 5,
  SyncLocal = 6,
  SyncQueued = 7,
  QuicSendPanic = 8,
  PreviousInstanceAborted = 9,
  PeerReadmitted = 10,
  PeerAdded = 11,
  HubConnected = 12,
  HubDisconnected = 13,
  HubDnsDegraded = 14,
  FileSent = 15,
  FileReceived = 16,
  FilePending = 17,
  GroupMismatch = 18,
  ConnectionFailed = 19,
  RemovedFromGroup = 20,
  RelayRebuildNudge = 21,
  IrohActorFrozen = 22,
  RemovalRejected = 23,
  PeerRejoinedAfterRemoval = 24,
};

std::string_view activity_event_type_text(ActivityEventType kind);  // "peer_removed", ...

struct ActivityEvent {
  std::uint64_t id = 0;
  std::string event_type;
  std::string description;
  std::uint64_t timestamp = 0;  // Unix seconds
  std::string peer_name;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> error_message;
  std::optional<std::string> file_path;

  bool operator==(const ActivityEvent&) const = default;
};

namespace activity {

inline constexpr std::size_t kMaxEvents = 100;

struct ActivityCodec {
  using Record = ActivityEvent;
  static constexpr std::string_view kFileName = "activity.toml";
  static constexpr std::string_view kListKey = "events";
  static constexpr std::string_view kNoun = "activity events";
  static constexpr bool kLogLoadCount = true;
  static constexpr std::optional<mode_t> kMode = std::nullopt;
  static std::expected<ActivityEvent, std::string> parse(const toml::node& element);
  static void write(const ActivityEvent& event, quillmet::settings::toml_list::TableWriter& out);
};

// The form the user interfaces get: the file's keys, absent optional fields left out.
nlohmann::ordered_json to_json(const ActivityEvent& event);

void add_activity_event_with_path(ActivityEventType kind, std::string_view description,
                                  std::optional<std::string_view> peer_name,
                                  std::optional<std::string_view> content_type, std::optional<std::uint64_t> size_bytes,
                                  std::optional<std::string_view> error_message,
                                  std::optional<std::string_view> file_path);
void add_activity_event_full(ActivityEventType kind, std::string_view description,
                             std::optional<std::string_view> peer_name, std::optional<std::string_view> content_type,
                             std::optional<std::uint64_t> size_bytes, std::optional<std::string_view> error_message);
void add_activity_event(ActivityEventType kind, std::string_view description,
                        std::optional<std::string_view> peer_name);
void log_peer_added(std::string_view peer_name, std::string_view peer_address);

// A copy of the list, newest first.
std::vector<ActivityEvent> get_activity_events();
// Replaces the list by the file's events at start-up (a missing, empty-listed or unreadable
// file leaves it as it is).
void init_activity_from_disk();

// Tests only: empties the in-memory list.
void reset_for_test();

}  // namespace activity
}  // namespace quillmet::p2p::control
