#pragma once
// The one process-wide record of what the sync is doing right now (tray icon, status views).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quillmet::sync_status {

enum class SyncState : std::uint8_t { Idle = 0, Sending = 1, Receiving = 2, NoPeers = 3, Paused = 4 };

std::string_view as_str(SyncState s);    // "idle", "sending", …
std::string_view debug_str(SyncState s);  // "Idle", "Sending", …
// Any stored byte: values above 4 read as Idle.
SyncState from_u8(std::uint8_t v);

class SyncStatus {
 public:
  SyncStatus();

  void set(SyncState s);
  // Shows a short-lived state that falls back to Idle after `delay` unless another set
  // happens first. Must run inside the async runtime (it spawns the reset task there).
  void set_with_auto_reset(SyncState s, std::chrono::milliseconds delay);

  SyncState state() const { return from_u8(state_->load()); }
  std::uint8_t raw_state() const { return state_->load(); }
  std::uint64_t change_counter() const { return counter_->load(); }
  std::uint64_t last_change_ms() const { return last_change_->load(); }

  // Tests only: store a raw byte as a reader could find it.
  void store_raw_for_test(std::uint8_t v) { state_->store(v); }

 private:
  // Separately shared so the reset task can outlive any one borrower.
  std::shared_ptr<std::atomic<std::uint8_t>> state_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_change_;
};

SyncStatus& global();
// Tests only: the next global() creates a fresh record.
void reset_global_for_test();

}  // namespace quillmet::sync_status
