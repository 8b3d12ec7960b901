/*
 * Records the activity feed. Each event gets an id one above the highest held and goes to the
 * front of a shared in-memory list kept to kMaxEvents, and the whole list is then saved through
 * the activity store. The list is copied and numbered under the list's access but saved later
 * under a separate writer lock, so a slow disk does not hold up readers and a copy older than the
 * newest one saved is skipped. ActivityCodec reads and writes events as TOML tables, to_json gives
 * the same fields as JSON, and init_activity_from_disk restores the stored list at start-up.
 */
#include "p2p/control/activity.hpp"

#include <mutex>

#include <fmt/format.h>

#include "common/global.hpp"
#include "logging/log.hpp"
#include "p2p/v2/uri.hpp"
#include "settings/activity_store.hpp"

namespace quillmet::p2p::control {

// These texts are what is stored and shown as event_type; a value outside the enum gives
// "unknown".
std::string_view activity_event_type_text(ActivityEventType kind) {
  switch (kind) {
    case ActivityEventType::PeerRemoved: return "peer_removed";
    case ActivityEventType::RemovedPeerStillSyncing: return "removed_peer_still_syncing";
    case ActivityEventType::ProjectionGuard: return "projection_guard";
    case ActivityEventType::SyncSent: return "sync_sent";
    case ActivityEventType::SyncReceived: return "sync_received";
    case ActivityEventType::SyncFailed: return "sync_failed";
    case ActivityEventType::SyncLocal: return "sync_local";
    case ActivityEventType::SyncQueued: return "sync_queued";
    case ActivityEventType::QuicSendPanic: return "quic_send_panic";
    case ActivityEventType::PreviousInstanceAborted: return "previous_instance_aborted";
    case ActivityEventType::PeerReadmitted: return "peer_readmitted";
    case ActivityEventType::PeerAdded: return "peer_added";
    case ActivityEventType::HubConnected: return "hub_connected";
    case ActivityEventType::HubDisconnected: return "hub_disconnected";
    case ActivityEventType::HubDnsDegraded: return "hub_dns_degraded";
    case ActivityEventType::FileSent: return "file_sent";
    case ActivityEventType::FileReceived: return "file_received";
    case ActivityEventType::FilePending: return "file_pending";
    case ActivityEventType::GroupMismatch: return "group_mismatch";
    case ActivityEventType::ConnectionFailed: return "connection_failed";
    case ActivityEventType::RemovedFromGroup: return "removed_from_group";
    case ActivityEventType::RelayRebuildNudge: return "relay_rebuild_nudge";
    case ActivityEventType::IrohActorFrozen: return "iroh_actor_frozen";
    case ActivityEventType::RemovalRejected: return "removal_rejected";
    case ActivityEventType::PeerRejoinedAfterRemoval: return "peer_rejoined_after_removal";
  }
  return "unknown";
}

namespace activity {
namespace {

constexpr logging::Target kLog{"quillmet::p2p::control::activity"};

struct ActivityList {
  std::vector<ActivityEvent> events;
  // Numbers the copies taken for writing, so that an older copy never replaces a newer one.
  std::uint64_t copies = 0;
};

Global<ActivityList>& activity_events() {
  static Global<ActivityList> g;
  return g;
}

// Serializes the writes of "activity.toml"; taken after the list lock is released, so a slow
// disk never blocks readers of the list.
struct Writer {
  std::mutex lock;
  std::uint64_t written = 0;  // number of the newest copy on disk
};

Writer& writer() {
  static Writer w;
  return w;
}

// Copies a borrowed view into an owned string so the stored event does not depend on the caller's
// buffer.
std::optional<std::string> owned(std::optional<std::string_view> s) {
  return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
}

}  // namespace

// The four required fields and the optional ones are all read before r.failed() is checked, so one
// error message covers the table. A missing peer_name becomes an empty string, while the other
// optional fields stay absent.
std::expected<ActivityEvent, std::string> ActivityCodec::parse(const toml::node& element) {
  const toml::table* t = element.as_table();
  if (!t) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct ActivityEvent", quillmet::settings::toml_list::type_name(element)));
  }
  quillmet::settings::toml_list::FieldReader r;
  ActivityEvent e;
  e.id = r.u64("id", t->get("id"));
  e.event_type = r.text("event_type", t->get("event_type"));
  e.description = r.text("description", t->get("description"));
  e.timestamp = r.u64("timestamp", t->get("timestamp"));
  e.peer_name = r.opt_text("peer_name", t->get("peer_name")).value_or(std::string{});
  e.content_type = r.opt_text("content_type", t->get("content_type"));
  e.size_bytes = r.opt_u64("size_bytes", t->get("size_bytes"));
  e.error_message = r.opt_text("error_message", t->get("error_message"));
  e.file_path = r.opt_text("file_path", t->get("file_path"));
  if (r.failed()) return std::unexpected(r.error());
  return e;
}

// peer_name is always written; optional fields are left out when absent, which is the shape parse
// accepts back.
void ActivityCodec::write(const ActivityEvent& e, quillmet::settings::toml_list::TableWriter& out) {
  out.u64("id", e.id);
  out.text("event_type", e.event_type);
  out.text("description", e.description);
  out.u64("timestamp", e.timestamp);
  out.text("peer_name", e.peer_name);
  if (e.content_type) out.text("content_type", *e.content_type);
  if (e.size_bytes) out.u64("size_bytes", *e.size_bytes);
  if (e.error_message) out.text("error_message", *e.error_message);
  if (e.file_path) out.text("file_path", *e.file_path);
}

// ordered_json keeps the keys in insertion order, matching the TOML field order.
nlohmann::ordered_json to_json(const ActivityEvent& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["event_type"] = e.event_type;
  j["description"] = e.description;
  j["timestamp"] = e.timestamp;
  j["peer_name"] = e.peer_name;
  if (e.content_type) j["content_type"] = *e.content_type;
  if (e.size_bytes) j["size_bytes"] = *e.size_bytes;
  if (e.error_message) j["error_message"] = *e.error_message;
  if (e.file_path) j["file_path"] = *e.file_path;
  return j;
}

void add_activity_event_with_path(ActivityEventType kind, std::string_view description,
                                  std::optional<std::string_view> peer_name,
                                  std::optional<std::string_view> content_type, std::optional<std::uint64_t> size_bytes,
                                  std::optional<std::string_view> error_message,
                                  std::optional<std::string_view> file_path) {
  std::uint64_t now = v2::uri::current_timestamp();
  auto [copy, number] = activity_events().with([&](ActivityList& list) {
    // The new id is one above the highest held: ids 7, 3 and 5 give 8, and an empty list gives 1.
    std::uint64_t highest = 0;
    for (const auto& e : list.events) highest = std::max(highest, e.id);
    ActivityEvent e;
    e.id = highest + 1;
    e.event_type = std::string(activity_event_type_text(kind));
    e.description = std::string(description);
    e.timestamp = now;
    // An absent peer name is stored as "unknown", not as the empty string that parse gives.
    e.peer_name = peer_name ? std::string(*peer_name) : std::string("unknown");
    e.content_type = owned(content_type);
    e.size_bytes = size_bytes;
    e.error_message = owned(error_message);
    e.file_path = owned(file_path);
    // Newest first; trimming from the back drops the oldest events beyond kMaxEvents.
    list.events.insert(list.events.begin(), std::move(e));
    if (list.events.size() > kMaxEvents) list.events.resize(kMaxEvents);
    // The list is copied and numbered under the same access; pre-increment makes the first copy 1,
    // above the initial written value 0.
    return std::pair{list.events, ++list.copies};
  });

  // When the store cannot open, the event stays only in memory and nothing is logged.
  auto store = quillmet::settings::ActivityStore::open();
  if (!store) return;
  Writer& w = writer();
  std::lock_guard lock(w.lock);
  // A later recording already wrote a list that holds this one's event.
  if (number < w.written) return;
  // A successful save records its number as the newest on disk; a failed one logs a warning and
  // leaves the number unchanged.
  if (auto saved = store->save(copy); !saved) {
    kLog.warn("Failed to persist activity to disk: {}", saved.error().text());
    return;
  }
  w.written = number;
}

void add_activity_event_full(ActivityEventType kind, std::string_view description,
                             std::optional<std::string_view> peer_name, std::optional<std::string_view> content_type,
                             std::optional<std::uint64_t> size_bytes, std::optional<std::string_view> error_message) {
  add_activity_event_with_path(kind, description, peer_name, content_type, size_bytes, error_message, std::nullopt);
}

void add_activity_event(ActivityEventType kind, std::string_view description,
                        std::optional<std::string_view> peer_name) {
  add_activity_event_with_path(kind, description, peer_name, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// "desk" at "host:9000" gives the description "Added peer desk (host:9000)" and names desk as the
// peer.
void log_peer_added(std::string_view peer_name, std::string_view peer_address) {
  add_activity_event(ActivityEventType::PeerAdded, fmt::format("Added peer {} ({})", peer_name, peer_address),
                     peer_name);
}

// Returns a copy, so callers can keep it while new events arrive.
std::vector<ActivityEvent> get_activity_events() {
  return activity_events().read([](const ActivityList& list) { return list.events; });
}

// A load error is logged and leaves memory unchanged, as does an empty stored list. Otherwise the
// stored list replaces the in-memory one whole, without trimming and without a new copy number.
void init_activity_from_disk() {
  auto store = quillmet::settings::ActivityStore::open();
  if (!store) return;
  auto loaded = store->load();
  if (!loaded) {
    kLog.warn("Failed to load activity from disk: {}", loaded.error().text());
    return;
  }
  if (loaded->empty()) return;
  std::size_t count = loaded->size();
  activity_events().with([&](ActivityList& list) { list.events = std::move(*loaded); });
  kLog.info("Restored {} activity events from disk", count);
}

// Only the in-memory events are cleared; the copy counters and the file on disk stay as they are.
void reset_for_test() {
  activity_events().with([](ActivityList& list) { list.events.clear(); });
}

}  // namespace activity
}  // namespace quillmet::p2p::control
