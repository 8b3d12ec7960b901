/*
 * Implements the process-wide sync state record: a state byte, a change counter and a last-change
 * time, each held in its own shared atomic. set stores the state, bumps the counter and stamps the
 * time. set_with_auto_reset bumps the counter and spawns a task that later returns the state to
 * Idle, but only if no other change came in meanwhile. global() creates one record lazily under a
 * mutex.
 */
#include "sync_status/sync_status.hpp"

#include <mutex>

#include "rt/rt.hpp"
#include "runtime_defaults.hpp"

namespace quillmet::sync_status {

std::string_view as_str(SyncState s) {
  switch (s) {
    case SyncState::Idle: return "idle";
    case SyncState::Sending: return "sending";
    case SyncState::Receiving: return "receiving";
    case SyncState::NoPeers: return "no_peers";
    case SyncState::Paused: return "paused";
  }
  // Reached only for a value outside the enum, such as a byte cast in from elsewhere; it reads as
  // idle.
  return "idle";
}

std::string_view debug_str(SyncState s) {
  switch (s) {
    case SyncState::Idle: return "Idle";
    case SyncState::Sending: return "Sending";
    case SyncState::Receiving: return "Receiving";
    case SyncState::NoPeers: return "NoPeers";
    case SyncState::Paused: return "Paused";
  }
  return "Idle";
}

// The cast relies on the enum values running 0 to 4 with no gaps.
SyncState from_u8(std::uint8_t v) { return v <= 4 ? static_cast<SyncState>(v) : SyncState::Idle; }

// Starts as Idle with counter 0, and last change set to the construction time in milliseconds.
SyncStatus::SyncStatus()
    : state_(std::make_shared<std::atomic<std::uint8_t>>(0)),
      counter_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      last_change_(std::make_shared<std::atomic<std::uint64_t>>(runtime_defaults::now_unix_ms())) {}

void SyncStatus::set(SyncState s) {
  state_->store(static_cast<std::uint8_t>(s));
  counter_->fetch_add(1);
  last_change_->store(runtime_defaults::now_unix_ms());
}

void SyncStatus::set_with_auto_reset(SyncState s, std::chrono::milliseconds delay) {
  state_->store(static_cast<std::uint8_t>(s));
  // fetch_add returns the previous value, so mine is the counter after this change: 5 becomes 6,
  // and the task resets only if it still reads 6.
  auto mine = counter_->fetch_add(1) + 1;
  // The task takes copies of the shared pointers rather than this, so the atomics stay alive even
  // if the SyncStatus is destroyed first.
  rt::spawn("sync-status-auto-reset",
            [](std::shared_ptr<std::atomic<std::uint8_t>> state,
               std::shared_ptr<std::atomic<std::uint64_t>> counter, std::uint64_t mine,
               std::chrono::milliseconds delay) -> rt::Task<void> {
              co_await rt::sleep(delay);
              // Any later set raises the counter, so this store is skipped and the newer state
              // stands.
              if (counter->load() == mine) state->store(static_cast<std::uint8_t>(SyncState::Idle));
            }(state_, counter_, mine, delay));
}

namespace {
std::mutex g_mu;
std::unique_ptr<SyncStatus> g_status;
}  // namespace

// The returned reference must not be held across reset_global_for_test, which destroys the record.
SyncStatus& global() {
  std::lock_guard lock(g_mu);
  if (!g_status) g_status = std::make_unique<SyncStatus>();
  return *g_status;
}

void reset_global_for_test() {
  std::lock_guard lock(g_mu);
  g_status.reset();
}

}  // namespace quillmet::sync_status
