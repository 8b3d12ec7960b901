#pragma once
// In-memory (subsystem, event) marks with a monotonic millisecond stamp: a ring of the 64
// newest plus 16 sticky marks that are never overwritten. Writers and readers use only atomics
// and copies (no lock, no allocation), so the fatal-signal handler can read them.
// The texts are referenced, never copied: pass string literals or other static texts.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime_defaults.hpp"

namespace quillmet::diagnostics::breadcrumbs {

struct Breadcrumb {
  std::string_view subsystem;  // empty data() marks an empty entry
  std::string_view event;
  std::uint64_t monotonic_ms = 0;
};

// One cell: committed when `sequence` holds its writer's final value, odd while written.
struct Slot {
  std::atomic<std::uint64_t> sequence{0};
  std::atomic<std::uint64_t> monotonic_ms{0};
  std::atomic<const char*> subsystem{nullptr};
  std::atomic<std::size_t> subsystem_len{0};
  std::atomic<const char*> event{nullptr};
  std::atomic<std::size_t> event_len{0};
};

std::optional<Breadcrumb> try_read_committed_slot(const Slot& slot, std::uint64_t expected);

inline constexpr std::size_t kRingSlots = 64;
inline constexpr std::size_t kStickySlots = 16;
inline constexpr std::size_t kReadOut = kStickySlots + kRingSlots;
inline constexpr std::uint64_t kRateLimitMs = 60'000;

struct StickyBreadcrumbStore {
  std::array<Slot, kStickySlots> slots;
  std::atomic<std::uint64_t> claimed{0};
  std::optional<Breadcrumb> try_read_index(std::size_t i) const;
};

struct BreadcrumbRing {
  std::array<Slot, kRingSlots> slots;
  std::atomic<std::uint64_t> pushes{0};
};

// The process-wide marks (GLOBAL_BREADCRUMBS) and their operations; tests use their own.
struct Breadcrumbs {
  StickyBreadcrumbStore sticky;
  BreadcrumbRing ring;

  void push(std::string_view subsystem, std::string_view event, std::uint64_t now_ms);
  void record(std::string_view subsystem, std::string_view event);
  void record_rate_limited(std::atomic<std::uint64_t>& site, std::string_view subsystem, std::string_view event);
  void record_sticky(std::string_view subsystem, std::string_view event);
  // Fills `out` with the sticky marks and the newest ring marks, oldest first.
  std::size_t read_recent(std::array<Breadcrumb, kReadOut>& out) const;
};

Breadcrumbs& global();

void record(std::string_view subsystem, std::string_view event);
void record_rate_limited(std::atomic<std::uint64_t>& site, std::string_view subsystem, std::string_view event);
void record_sticky(std::string_view subsystem, std::string_view event);
std::size_t read_recent(std::array<Breadcrumb, kReadOut>& out);

// Milliseconds since the start instant (set by the process entry, else by the first call).
std::uint64_t monotonic_ms_now();
// The process entry's first step; later calls change nothing.
void set_start_instant(runtime_defaults::Instant start);
// Tests only: empties the process-wide marks.
void reset_global_for_test();
// Tests only: the next monotonic_ms_now (or set_start_instant) fixes the start again.
void reset_start_instant_for_test();

}  // namespace quillmet::diagnostics::breadcrumbs
