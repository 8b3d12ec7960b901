/*
 * Writes a periodic JSON heartbeat of the running process, and on a later start decides from that
 * file whether the previous instance ended without a clean shutdown. A detached thread keeps
 * replacing heartbeat.json with build_snapshot output; write_clean_shutdown_marker writes
 * heartbeat.clean.json on an orderly exit. report_previous_unclean_shutdown compares the leftover
 * heartbeat with the marker and with the live process table, then records each new unclean end
 * once in heartbeat.crashed.json, which emit_previous_unclean_activity_at turns into one activity
 * event and acknowledges. It must run before spawn_background_writer, which deletes the marker and
 * overwrites the heartbeat. All files go through persist_bytes_atomic and are read back with
 * strict parsing that rejects duplicate keys, missing fields and mistyped fields.
 */
#include "diagnostics/heartbeat.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "diagnostics/breadcrumbs.hpp"
#include "diagnostics/fatal.hpp"
#include "diagnostics/version.hpp"
#include "logging/data_folder.hpp"
#include "logging/log.hpp"
#include "runtime_defaults.hpp"

namespace quillmet::diagnostics::heartbeat {
namespace {

namespace stdfs = std::filesystem;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

constexpr logging::Target kLog{"quillmet::diagnostics::heartbeat"};

// Guards making spawn_background_writer and log_previous_unclean_shutdown_once act only on their
// first call.
std::atomic<bool> g_writer_started{false};
std::atomic<bool> g_startup_warning_emitted{false};
// g_status_mu guards g_status, which set_status_source replaces and build_snapshot copies.
std::mutex g_status_mu;
StatusSource g_status;

// ---- strict reading ----

// Parses one JSON document, refusing a key given twice in any object.
std::optional<json> parse_strict(std::string_view text) {
  // One key set per open object, pushed and popped with nesting, so the same key in two different
  // objects is still allowed.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start: keys.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        // During a key event the nlohmann callback receives the key itself as a string in
        // `parsed`.
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    return true;
  };
  // allow_exceptions is false, so a syntax error yields a discarded value instead of throwing.
  auto j = json::parse(text.begin(), text.end(), cb, false);
  if (j.is_discarded() || duplicate || !j.is_object()) return std::nullopt;
  return j;
}

// A field reader that remembers whether anything was missing or mistyped.
struct Reader {
  const json& j;
  bool ok = true;

  // A JSON null counts as absent, which matches snapshot_json writing null for missing optional
  // values.
  const json* field(const char* key, bool required) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      if (required) ok = false;
      return nullptr;
    }
    return &*it;
  }
  std::uint64_t u64(const char* key) {
    auto v = opt_u64(key);
    if (!v) ok = false;
    return v.value_or(0);
  }
  std::optional<std::uint64_t> opt_u64(const char* key) {
    auto f = field(key, false);
    if (!f) return std::nullopt;
    // Only unsigned numbers are accepted, so negative or fractional values fail the read.
    if (!f->is_number_unsigned()) {
      ok = false;
      return std::nullopt;
    }
    return f->get<std::uint64_t>();
  }
  std::uint32_t u32(const char* key) {
    auto v = u64(key);
    // Values over UINT32_MAX mark the read as failed; the truncated cast result is then never
    // used, because callers check ok.
    if (v > UINT32_MAX) ok = false;
    return static_cast<std::uint32_t>(v);
  }
  std::string text(const char* key) {
    auto f = field(key, true);
    if (!f) return {};
    if (!f->is_string()) {
      ok = false;
      return {};
    }
    return f->get<std::string>();
  }
};

std::optional<HeartbeatSnapshot> snapshot_from(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Reader r{j};
  HeartbeatSnapshot s;
  s.pid = r.u32("pid");
  s.version = r.text("version");
  s.monotonic_uptime_s = r.u64("monotonic_uptime_s");
  s.wall_ts = r.u64("wall_ts");
  // A last_breadcrumb that is present but not an object rejects the whole snapshot, as does any
  // bad field inside it.
  if (auto b = r.field("last_breadcrumb", false)) {
    if (!b->is_object()) return std::nullopt;
    Reader br{*b};
    HeartbeatBreadcrumb crumb;
    crumb.monotonic_ms = br.u64("monotonic_ms");
    crumb.subsystem = br.text("subsystem");
    crumb.event = br.text("event");
    if (!br.ok) return std::nullopt;
    s.last_breadcrumb = std::move(crumb);
  }
  s.rss_kb = r.opt_u64("rss_kb");
  s.peers_connected = r.u64("peers_connected");
  s.sync_state = r.text("sync_state");
  s.process_start_unix_s = r.opt_u64("process_start_unix_s");
  if (!r.ok) return std::nullopt;
  return s;
}

ojson snapshot_json(const HeartbeatSnapshot& s) {
  ojson j;
  j["pid"] = s.pid;
  j["version"] = s.version;
  j["monotonic_uptime_s"] = s.monotonic_uptime_s;
  j["wall_ts"] = s.wall_ts;
  if (s.last_breadcrumb) {
    ojson b;
    b["monotonic_ms"] = s.last_breadcrumb->monotonic_ms;
    b["subsystem"] = s.last_breadcrumb->subsystem;
    b["event"] = s.last_breadcrumb->event;
    j["last_breadcrumb"] = std::move(b);
  } else {
    j["last_breadcrumb"] = nullptr;
  }
  // Absent optional values are written as null or left out, and the Reader reads both back as
  // absent.
  j["rss_kb"] = s.rss_kb ? ojson(*s.rss_kb) : ojson(nullptr);
  j["peers_connected"] = s.peers_connected;
  j["sync_state"] = s.sync_state;
  if (s.process_start_unix_s) j["process_start_unix_s"] = *s.process_start_unix_s;
  return j;
}

// Compact output; invalid UTF-8 in strings is replaced instead of throwing.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<std::string> read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // Only a hard read error fails; an empty file returns an empty string.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::optional<std::uint64_t> rss_kb() {
  auto text = read_file("/proc/self/status");
  if (!text) return std::nullopt;
  auto at = text->find("VmRSS:");
  if (at == std::string::npos) return std::nullopt;
  // Skips the six characters of "VmRSS:" and the padding before the number, which the kernel
  // reports in kB.
  auto p = text->data() + at + 6;
  auto end = text->data() + text->size();
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  std::uint64_t v = 0;
  auto [q, e] = std::from_chars(p, end, v);
  if (e != std::errc() || q == p) return std::nullopt;
  return v;
}

std::optional<HeartbeatBreadcrumb> newest_breadcrumb() {
  std::array<breadcrumbs::Breadcrumb, breadcrumbs::kReadOut> buf;
  auto n = breadcrumbs::read_recent(buf);
  // Walks backwards from the last entry, which read_recent fills oldest first, and skips entries
  // whose texts are both empty.
  for (std::size_t i = n; i-- > 0;) {
    if (!buf[i].subsystem.empty() || !buf[i].event.empty()) {
      return HeartbeatBreadcrumb{buf[i].monotonic_ms, std::string(buf[i].subsystem), std::string(buf[i].event)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string to_json(const HeartbeatSnapshot& s) { return dump(snapshot_json(s)); }

std::string to_json(const CleanShutdownMarker& m) {
  ojson j;
  j["pid"] = m.pid;
  j["wall_ts"] = m.wall_ts;
  if (m.heartbeat_wall_ts) j["heartbeat_wall_ts"] = *m.heartbeat_wall_ts;
  return dump(j);
}

std::string to_json(const ReportedUncleanShutdown& r) {
  ojson j;
  j["pid"] = r.pid;
  j["wall_ts"] = r.wall_ts;
  if (r.process_start_unix_s) j["process_start_unix_s"] = *r.process_start_unix_s;
  j["reported_at_wall_ts"] = r.reported_at_wall_ts;
  if (r.activity_reported_at_wall_ts) j["activity_reported_at_wall_ts"] = *r.activity_reported_at_wall_ts;
  j["snapshot"] = snapshot_json(r.snapshot);
  return dump(j);
}

std::optional<HeartbeatSnapshot> parse_snapshot(std::string_view text) {
  auto j = parse_strict(text);
  if (!j) return std::nullopt;
  return snapshot_from(*j);
}

std::optional<CleanShutdownMarker> parse_marker(std::string_view text) {
  auto j = parse_strict(text);
  if (!j) return std::nullopt;
  Reader r{*j};
  CleanShutdownMarker m;
  m.pid = r.u32("pid");
  m.wall_ts = r.u64("wall_ts");
  m.heartbeat_wall_ts = r.opt_u64("heartbeat_wall_ts");
  if (!r.ok) return std::nullopt;
  return m;
}

std::optional<ReportedUncleanShutdown> parse_report(std::string_view text) {
  auto j = parse_strict(text);
  if (!j) return std::nullopt;
  Reader r{*j};
  ReportedUncleanShutdown rep;
  rep.pid = r.u32("pid");
  rep.wall_ts = r.u64("wall_ts");
  rep.process_start_unix_s = r.opt_u64("process_start_unix_s");
  rep.reported_at_wall_ts = r.u64("reported_at_wall_ts");
  rep.activity_reported_at_wall_ts = r.opt_u64("activity_reported_at_wall_ts");
  auto snap = r.field("snapshot", true);
  if (!r.ok || !snap) return std::nullopt;
  auto s = snapshot_from(*snap);
  if (!s) return std::nullopt;
  rep.snapshot = std::move(*s);
  return rep;
}

stdfs::path diagnostics_dir() { return logging::detail::data_folder() / "diagnostics"; }
stdfs::path heartbeat_path() { return diagnostics_dir() / "heartbeat.json"; }
stdfs::path clean_marker_path() { return diagnostics_dir() / "heartbeat.clean.json"; }
stdfs::path crashed_heartbeat_path() { return diagnostics_dir() / "heartbeat.crashed.json"; }

std::optional<HeartbeatSnapshot> read_snapshot_best_effort(const stdfs::path& path) {
  auto text = read_file(path);
  if (!text || text->empty()) return std::nullopt;
  return parse_snapshot(*text);
}

std::optional<ReportedUncleanShutdown> read_reported_unclean_shutdown_best_effort(const stdfs::path& path) {
  auto text = read_file(path);
  if (!text || text->empty()) return std::nullopt;
  return parse_report(*text);
}

std::expected<void, std::string> write_reported_unclean_shutdown_report_at(const stdfs::path& path,
                                                                           const ReportedUncleanShutdown& r) {
  return persist_bytes_atomic(path, to_json(r));
}

std::expected<void, std::string> persist_bytes_atomic(const stdfs::path& path, std::string_view bytes) {
  auto dir = path.parent_path();
  if (dir.empty()) return std::unexpected("heartbeat path has no parent dir: " + path.string());
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  // The hidden temporary file sits in the target's own directory, so rename replaces the target in
  // one step and readers see either the old or the new contents.
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  // Every failure after mkostemp closes and removes the temporary file, so only the final name is
  // ever left behind.
  auto fail = [&](int e) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(std::error_code(e, std::generic_category()).message());
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  std::size_t off = 0;
  while (off < bytes.size()) {
    auto w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte write is treated as EIO so the loop cannot spin forever.
    if (w <= 0) return fail(w < 0 ? errno : EIO);
    off += static_cast<std::size_t>(w);
  }
  // fsync before rename so the new name never points at unwritten data.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(std::error_code(e, std::generic_category()).message());
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(std::error_code(e, std::generic_category()).message());
  }
  return {};
}

std::optional<std::uint64_t> process_start_unix_s(std::uint32_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name in parentheses may contain spaces or ')', so fields are counted from the last
  // ')'.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 1));
  std::string field;
  // The 20th token after it is field 22 of proc stat, the start time in clock ticks since boot.
  for (int i = 0; i < 20; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  if (std::from_chars(field.data(), field.data() + field.size(), ticks).ec != std::errc()) return std::nullopt;

  auto procstat = read_file("/proc/stat");
  if (!procstat) return std::nullopt;
  std::istringstream lines(*procstat);
  std::string line;
  std::optional<std::uint64_t> btime;
  while (std::getline(lines, line)) {
    // btime is the boot time in Unix seconds; a malformed value leaves btime empty and gives
    // nullopt.
    if (!line.starts_with("btime ")) continue;
    auto v = std::string_view(line).substr(6);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.remove_suffix(1);
    std::uint64_t b = 0;
    auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), b);
    if (e == std::errc() && p == v.data() + v.size()) btime = b;
    break;
  }
  if (!btime) return std::nullopt;
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  // Boot time plus ticks / hz, saturating; for example btime 1,000,000 with 250 ticks at 100 Hz
  // gives 1,000,002.
  std::uint64_t secs = ticks / static_cast<std::uint64_t>(hz);
  return *btime > UINT64_MAX - secs ? UINT64_MAX : *btime + secs;
}

void set_status_source(StatusSource source) {
  std::lock_guard lock(g_status_mu);
  g_status = std::move(source);
}

HeartbeatSnapshot build_snapshot() {
  StatusSource status;
  {
    // Copies the callbacks under the lock, then calls them without holding it.
    std::lock_guard lock(g_status_mu);
    status = g_status;
  }
  HeartbeatSnapshot s;
  s.pid = static_cast<std::uint32_t>(::getpid());
  s.version = std::string(kProgramVersion);
  s.monotonic_uptime_s = breadcrumbs::monotonic_ms_now() / 1000;
  s.wall_ts = runtime_defaults::now_unix_secs();
  s.last_breadcrumb = newest_breadcrumb();
  s.rss_kb = rss_kb();
  // Without a callback, peers default to 0 and the sync state to "idle".
  s.peers_connected = status.connected_peers ? status.connected_peers() : 0;
  s.sync_state = status.sync_state ? status.sync_state() : "idle";
  s.process_start_unix_s = process_start_unix_s(s.pid);
  return s;
}

void run_writer_loop(const stdfs::path& path, const std::function<bool(std::chrono::seconds)>& sleep) {
  // The first heartbeat is written before the first sleep; a false return from sleep ends the
  // loop, and write failures are only logged.
  do {
    if (auto r = persist_bytes_atomic(path, to_json(build_snapshot())); !r) {
      kLog.debug("heartbeat write failed: {}", r.error());
    }
  } while (sleep(kInterval));
}

void spawn_background_writer() {
  // A failed thread start is not retried, because the flag stays set.
  if (g_writer_started.exchange(true)) return;
  std::error_code ec;
  // Deleting the old marker means a marker exists only after this run's
  // write_clean_shutdown_marker.
  stdfs::remove(clean_marker_path(), ec);
  try {
    std::thread([path = heartbeat_path()] {
      fatal::install_thread_alt_stack_best_effort();
      // Thread names are limited to 15 bytes.
      ::pthread_setname_np(::pthread_self(), "quillmet-heartb");
      // The sleep always returns true, so the detached thread writes for the rest of the process.
      run_writer_loop(path, [](std::chrono::seconds d) {
        std::this_thread::sleep_for(d);
        return true;
      });
    }).detach();
  } catch (const std::system_error& e) {
    kLog.debug("heartbeat writer thread failed to start: {}", e.what());
  }
}

void write_clean_shutdown_marker() {
  auto snap = read_snapshot_best_effort(heartbeat_path());
  // Stores the wall_ts of the last heartbeat it saw, so ended_cleanly can match the two even if
  // the wall clock went backwards.
  CleanShutdownMarker m{static_cast<std::uint32_t>(::getpid()), runtime_defaults::now_unix_secs(),
                        snap ? std::optional(snap->wall_ts) : std::nullopt};
  if (auto r = persist_bytes_atomic(clean_marker_path(), to_json(m)); !r) {
    kLog.debug("clean-shutdown marker write failed: {}", r.error());
  }
}

bool ended_cleanly(const HeartbeatSnapshot& snapshot, const std::optional<CleanShutdownMarker>& marker) {
  if (!marker || marker->pid != snapshot.pid) return false;
  // An empty heartbeat_wall_ts never equals a value, so an unsupported marker then relies on the
  // wall_ts comparison alone.
  return marker->wall_ts >= snapshot.wall_ts || marker->heartbeat_wall_ts == snapshot.wall_ts;
}

bool still_running(const HeartbeatSnapshot& snapshot) {
  // Pids that are 0 or do not fit pid_t are treated as not running.
  if (snapshot.pid == 0 || snapshot.pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  // EPERM still means a process with that pid exists, just owned by someone else.
  bool alive = ::kill(static_cast<pid_t>(snapshot.pid), 0) == 0 || errno == EPERM;
  if (!alive) return false;
  auto now_start = process_start_unix_s(snapshot.pid);
  // A differing start time means the pid was reused; if either start time is unknown, the process
  // counts as the same one.
  return !snapshot.process_start_unix_s || !now_start || *snapshot.process_start_unix_s == *now_start;
}

bool report_previous_unclean_shutdown(const stdfs::path& dir) {
  auto snap = read_snapshot_best_effort(dir / "heartbeat.json");
  if (!snap) return false;
  std::optional<CleanShutdownMarker> marker;
  if (auto text = read_file(dir / "heartbeat.clean.json")) marker = parse_marker(*text);
  bool clean = ended_cleanly(*snap, marker);
  bool running = still_running(*snap);
  auto crashed_path = dir / "heartbeat.crashed.json";
  // Read before the early return so that a report of this same instance, matched by pid, wall_ts
  // and start time, is not written twice.
  auto existing = read_reported_unclean_shutdown_best_effort(crashed_path);
  if (clean || running) return false;
  if (existing && existing->pid == snap->pid && existing->wall_ts == snap->wall_ts &&
      existing->process_start_unix_s == snap->process_start_unix_s) {
    return false;
  }
  kLog.warn("previous instance died without shutdown; last state: {}", to_json(*snap));
  // activity_reported_at_wall_ts starts empty so that emit_previous_unclean_activity_at raises the
  // event once.
  ReportedUncleanShutdown report{snap->pid, snap->wall_ts, snap->process_start_unix_s,
                                 runtime_defaults::now_unix_secs(), std::nullopt, *snap};
  if (auto r = write_reported_unclean_shutdown_report_at(crashed_path, report); !r) {
    kLog.debug("unclean-shutdown report marker write failed: {}", r.error());
  }
  // Returns true only when a new unclean end was found, even if writing its report failed.
  return true;
}

void log_previous_unclean_shutdown_once() {
  if (g_startup_warning_emitted.exchange(true)) return;
  report_previous_unclean_shutdown(diagnostics_dir());
}

bool emit_previous_unclean_activity_once(const ActivitySink& add_activity_event) {
  return emit_previous_unclean_activity_at(diagnostics_dir(), add_activity_event);
}

bool emit_previous_unclean_activity_at(const stdfs::path& dir, const ActivitySink& add_activity_event) {
  auto path = dir / "heartbeat.crashed.json";
  auto report = read_reported_unclean_shutdown_best_effort(path);
  // A missing report or one already acknowledged emits nothing.
  if (!report || report->activity_reported_at_wall_ts) return false;
  const auto& s = report->snapshot;
  std::string crumb =
      s.last_breadcrumb ? s.last_breadcrumb->subsystem + "/" + s.last_breadcrumb->event : std::string("<none>");
  add_activity_event("previous_instance_aborted",
                     fmt::format("Previous instance ended uncleanly (pid={}, uptime={}s, sync_state={}, "
                                 "last_breadcrumb={})",
                                 s.pid, s.monotonic_uptime_s, s.sync_state, crumb));
  // The acknowledgement is written back into the report; if that write fails, the report stays
  // unacknowledged and a later call emits the event again.
  report->activity_reported_at_wall_ts = runtime_defaults::now_unix_secs();
  if (auto r = write_reported_unclean_shutdown_report_at(path, *report); !r) {
    kLog.debug("unclean-shutdown activity ack write failed: {}", r.error());
  }
  return true;
}

// Clears the once-flags and the status callbacks; a writer thread already started keeps running.
void reset_for_test() {
  g_writer_started.store(false);
  g_startup_warning_emitted.store(false);
  set_status_source({});
}

}  // namespace quillmet::diagnostics::heartbeat
