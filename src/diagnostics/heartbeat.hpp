#pragma once
// Evidence of deaths no handler sees (SIGKILL, out of memory, power loss): each long-running
// process rewrites heartbeat.json every 10 s and leaves heartbeat.clean.json at an orderly
// exit; the next start reports a heartbeat that no marker covers and whose process is gone.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmet::diagnostics::heartbeat {

inline constexpr std::chrono::seconds kInterval{10};

struct HeartbeatBreadcrumb {
  std::uint64_t monotonic_ms = 0;
  std::string subsystem;
  std::string event;
  bool operator==(const HeartbeatBreadcrumb&) const = default;
};

struct HeartbeatSnapshot {
  std::uint32_t pid = 0;
  std::string version;
  std::uint64_t monotonic_uptime_s = 0;
  std::uint64_t wall_ts = 0;
  std::optional<HeartbeatBreadcrumb> last_breadcrumb;
  std::optional<std::uint64_t> rss_kb;
  std::uint64_t peers_connected = 0;
  std::string sync_state;
  std::optional<std::uint64_t> process_start_unix_s;
  bool operator==(const HeartbeatSnapshot&) const = default;
};

struct CleanShutdownMarker {
  std::uint32_t pid = 0;
  std::uint64_t wall_ts = 0;
  std::optional<std::uint64_t> heartbeat_wall_ts;
};

struct ReportedUncleanShutdown {
  std::uint32_t pid = 0;
  std::uint64_t wall_ts = 0;
  std::optional<std::uint64_t> process_start_unix_s;
  std::uint64_t reported_at_wall_ts = 0;
  std::optional<std::uint64_t> activity_reported_at_wall_ts;
  HeartbeatSnapshot snapshot;
};

// Compact JSON in the files' key order, and strict readers (none for anything malformed).
std::string to_json(const HeartbeatSnapshot& s);
std::string to_json(const CleanShutdownMarker& m);
std::string to_json(const ReportedUncleanShutdown& r);
std::optional<HeartbeatSnapshot> parse_snapshot(std::string_view text);
std::optional<CleanShutdownMarker> parse_marker(std::string_view text);
std::optional<ReportedUncleanShutdown> parse_report(std::string_view text);

std::filesystem::path diagnostics_dir();
std::filesystem::path heartbeat_path();
std::filesystem::path clean_marker_path();
std::filesystem::path crashed_heartbeat_path();

std::optional<HeartbeatSnapshot> read_snapshot_best_effort(const std::filesystem::path& path);
std::optional<ReportedUncleanShutdown> read_reported_unclean_shutdown_best_effort(const std::filesystem::path& path);
std::expected<void, std::string> write_reported_unclean_shutdown_report_at(const std::filesystem::path& path,
                                                                           const ReportedUncleanShutdown& r);
// Temporary file (mode 0600) in the same folder, synced, renamed over the path.
std::expected<void, std::string> persist_bytes_atomic(const std::filesystem::path& path, std::string_view bytes);
// Start time of a process in Unix seconds, from /proc.
std::optional<std::uint64_t> process_start_unix_s(std::uint32_t pid);

// What the snapshots carry of the daemon's status; set by the daemon when its status cache
// exists. Unset: 0 peers and "idle".
struct StatusSource {
  std::function<std::uint64_t()> connected_peers;
  std::function<std::string()> sync_state;
};
void set_status_source(StatusSource source);

HeartbeatSnapshot build_snapshot();
// The writer's loop: one snapshot now, then one after every `sleep(kInterval)`; ends when
// `sleep` returns false (the real writer never does).
void run_writer_loop(const std::filesystem::path& path, const std::function<bool(std::chrono::seconds)>& sleep);

// Starts the writer thread once per process (after log_previous_unclean_shutdown_once).
void spawn_background_writer();
void write_clean_shutdown_marker();

// The checks behind the start-up report, on the given folder's files.
bool ended_cleanly(const HeartbeatSnapshot& snapshot, const std::optional<CleanShutdownMarker>& marker);
bool still_running(const HeartbeatSnapshot& snapshot);
// Logs and records an unreported unclean end; returns whether it did.
bool report_previous_unclean_shutdown(const std::filesystem::path& dir);
// Once per process, on the diagnostics folder.
void log_previous_unclean_shutdown_once();

// Adds one "previous_instance_aborted" activity event (kind, description; no peer) for a
// reported end not yet shown. `add_activity_event` is the activity store's.
using ActivitySink = std::function<void(std::string_view kind, std::string_view description)>;
bool emit_previous_unclean_activity_once(const ActivitySink& add_activity_event);
bool emit_previous_unclean_activity_at(const std::filesystem::path& dir, const ActivitySink& add_activity_event);

// Tests only.
void reset_for_test();

}  // namespace quillmet::diagnostics::heartbeat
