/*
 * Routes log records through one process-wide dispatcher. install sets the output branches once
 * and caches the most verbose level that any of them or any live Capture can accept, so Target
 * drops other records before formatting them. dispatch then applies each branch's level and caps
 * and appends a copy to every live Capture. A shared mutex lets dispatches run side by side, while
 * install, uninstall and Capture creation or destruction take it alone and recompute the cached
 * level.
 */
#include "logging/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace quillmet::logging {

struct Capture::State {
  mutable std::mutex mu;
  std::vector<Line> lines;
};

namespace {

// The mutex sits behind a pointer because a mutex cannot be moved, and slots move when the
// branches vector grows.
struct BranchSlot {
  Branch branch;
  std::unique_ptr<std::mutex> mu = std::make_unique<std::mutex>();
};

struct Dispatcher {
  std::shared_mutex mu;
  bool installed = false;
  std::vector<BranchSlot> branches;
  std::vector<std::weak_ptr<Capture::State>> captures;
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

// The most verbose level any branch or capture can pass; checked before formatting.
std::atomic<int> g_max_level{0};

// For branches at INFO (3) and DEBUG (4) the ceiling is 4. Any live Capture raises it to TRACE
// (5). With nothing installed it is 0, which passes nothing.
int level_ceiling(const Dispatcher& d) {
  int max = 0;
  for (const auto& slot : d.branches) {
    // Caps only narrow a branch, so its own level is its ceiling.
    max = std::max(max, static_cast<int>(slot.branch.level));
  }
  if (!d.captures.empty()) max = static_cast<int>(Level::Trace);
  return max;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "OFF";
}

bool install(std::vector<Branch> branches, std::string* refusal) {
  auto& d = dispatcher();
  std::unique_lock lock(d.mu);
  // A second install is refused and its branches are discarded; the first set stays until
  // uninstall_for_test.
  if (d.installed) {
    if (refusal) *refusal = "attempted to set a logger after the logging system was already initialized";
    return false;
  }
  d.installed = true;
  for (auto& b : branches) d.branches.push_back(BranchSlot{std::move(b)});
  g_max_level.store(level_ceiling(d), std::memory_order_release);
  return true;
}

bool installed() {
  auto& d = dispatcher();
  std::shared_lock lock(d.mu);
  return d.installed;
}

void uninstall_for_test() {
  auto& d = dispatcher();
  std::unique_lock lock(d.mu);
  d.installed = false;
  d.branches.clear();
  g_max_level.store(level_ceiling(d), std::memory_order_release);
}

// Example with caps "iroh" at ERROR and "iroh::magicsock" at WARN: a WARN record from
// "iroh::magicsock::udp" matches both, the longer name decides and the record passes. "iroh_relay"
// matches neither, since "::" must follow the name, so only the branch level applies.
bool passes(const Branch& branch, Level level, std::string_view target) {
  if (level == Level::Off || static_cast<int>(level) > static_cast<int>(branch.level)) return false;
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& cap : branch.caps) {
    const auto& name = cap.first;
    bool match = target == name ||
                 (target.size() > name.size() + 1 && target.starts_with(name) &&
                  target.substr(name.size(), 2) == "::");
    if (match && (!best || name.size() >= best->first.size())) best = &cap;
  }
  return !best || static_cast<int>(level) <= static_cast<int>(best->second);
}

// Only the cached ceiling is consulted; per-branch caps are applied afterwards in dispatch, once
// the message is formatted.
bool enabled(Level level, std::string_view target) {
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_acquire) && level != Level::Off;
}

void dispatch(Level level, std::string_view target, std::string_view message) {
  // The record only views the target and message, so outputs must not keep it beyond write;
  // captures copy both into strings.
  Record rec{level, target, message, std::chrono::system_clock::now()};
  auto& d = dispatcher();
  std::shared_lock lock(d.mu);
  for (auto& slot : d.branches) {
    if (!passes(slot.branch, level, target)) continue;
    // Each branch's lock makes its output see one record at a time, even while other dispatches
    // run under the shared lock.
    std::lock_guard branch_lock(*slot.mu);
    slot.branch.output->write(rec);
  }
  for (auto& weak : d.captures) {
    // Expired captures are skipped here and pruned when a Capture is destroyed.
    if (auto state = weak.lock()) {
      std::lock_guard l(state->mu);
      state->lines.push_back({level, std::string(target), std::string(message)});
    }
  }
}

std::string foreign_target_tag(std::string_view target) {
  // "iroh::magicsock" gives "[iroh]" and "mdns_sd" gives "[mdns_sd]"; "quillmet::p2p", or a target
  // starting with "::", gives no tag.
  auto first = target.substr(0, target.find("::"));
  if (first.empty() || first == "quillmet") return "";
  return "[" + std::string(first) + "]";
}

std::string local_time_text(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // Times before the epoch give a negative remainder, which is moved back into 0-999.
  if (ms < 0) ms += 1000;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:03}", buf, ms);
}

std::string stderr_line(const Record& r) {
  return fmt::format("[{}]{} {}", level_name(r.level), foreign_target_tag(r.target), r.message);
}

std::string file_line(const Record& r) {
  return fmt::format("[{}][{}]{} {}", local_time_text(r.time), level_name(r.level),
                     foreign_target_tag(r.target), r.message);
}

void StderrOutput::write(const Record& record) {
  auto line = stderr_line(record);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Registering raises the ceiling to TRACE, so every record is formatted while a Capture lives.
Capture::Capture() : state_(std::make_shared<State>()) {
  auto& d = dispatcher();
  std::unique_lock lock(d.mu);
  d.captures.push_back(state_);
  g_max_level.store(level_ceiling(d), std::memory_order_release);
}

Capture::~Capture() {
  auto& d = dispatcher();
  std::unique_lock lock(d.mu);
  std::erase_if(d.captures, [&](const std::weak_ptr<State>& w) {
    auto s = w.lock();
    return !s || s == state_;
  });
  g_max_level.store(level_ceiling(d), std::memory_order_release);
}

std::vector<Capture::Line> Capture::lines() const {
  std::lock_guard l(state_->mu);
  return state_->lines;
}

bool Capture::contains(std::string_view needle) const { return count(needle) > 0; }

bool Capture::contains(Level level, std::string_view needle) const {
  std::lock_guard l(state_->mu);
  return std::any_of(state_->lines.begin(), state_->lines.end(), [&](const Line& line) {
    return line.level == level && line.message.find(needle) != std::string::npos;
  });
}

std::size_t Capture::count(std::string_view needle) const {
  std::lock_guard l(state_->mu);
  return static_cast<std::size_t>(std::count_if(state_->lines.begin(), state_->lines.end(), [&](const Line& line) {
    return line.message.find(needle) != std::string::npos;
  }));
}

void Capture::clear() {
  std::lock_guard l(state_->mu);
  state_->lines.clear();
}

}  // namespace quillmet::logging
