/*
 * Lock-free breadcrumb log of subsystem/event pairs that a crash path can read. It keeps a ring of
 * slots overwritten in push order, plus sticky slots that are each claimed and written once. A
 * writer publishes a slot by storing its final stamp minus one, then the fields, then the final
 * stamp; a reader accepts the slot only when the stamp equals the expected value both before and
 * after reading the fields. Only the pointers and lengths of the text are stored, so the caller's
 * strings must stay valid for readers. Times are milliseconds since a start instant fixed by the
 * first caller.
 */
#include "diagnostics/breadcrumbs.hpp"

#include <algorithm>
#include <limits>

namespace quillmet::diagnostics::breadcrumbs {
namespace {

constexpr auto kRel = std::memory_order_release;
constexpr auto kAcq = std::memory_order_acquire;

// Nanoseconds of the start instant's time since epoch; kUnset until fixed.
constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> g_start_ns{kUnset};

void store_fields(Slot& s, std::uint64_t seq_final, std::uint64_t ms, std::string_view sub, std::string_view ev) {
  // Until the last store, a reader expecting seq_final sees a mismatch and skips the slot.
  s.sequence.store(seq_final == 0 ? 0 : seq_final - 1, kRel);
  s.monotonic_ms.store(ms, kRel);
  s.subsystem.store(sub.data(), kRel);
  s.subsystem_len.store(sub.size(), kRel);
  s.event.store(ev.data(), kRel);
  s.event_len.store(ev.size(), kRel);
  s.sequence.store(seq_final, kRel);
}

// Copy before comparing: a sort must not re-read atomics the writer may change.
void insertion_sort(std::array<Breadcrumb, kReadOut>& a, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    // Copies the value first, so comparisons use stable copies rather than the live slot.
    Breadcrumb v = a[i];
    std::size_t j = i;
    while (j > 0 && a[j - 1].monotonic_ms > v.monotonic_ms) {
      a[j] = a[j - 1];
      --j;
    }
    a[j] = v;
  }
}

}  // namespace

std::optional<Breadcrumb> try_read_committed_slot(const Slot& slot, std::uint64_t expected) {
  if (slot.sequence.load(kAcq) != expected) return std::nullopt;
  auto ms = slot.monotonic_ms.load(kAcq);
  const char* sub = slot.subsystem.load(kAcq);
  auto sub_len = slot.subsystem_len.load(kAcq);
  const char* ev = slot.event.load(kAcq);
  auto ev_len = slot.event_len.load(kAcq);
  // The second check catches a writer that rewrote the slot during the reads, because any such
  // write changes the stamp.
  if (slot.sequence.load(kAcq) != expected) return std::nullopt;
  // Null pointers mark a cleared slot or one that was never written.
  if (!sub || !ev) return std::nullopt;
  return Breadcrumb{std::string_view(sub, sub_len), std::string_view(ev, ev_len), ms};
}

std::optional<Breadcrumb> StickyBreadcrumbStore::try_read_index(std::size_t i) const {
  if (i >= kStickySlots) return std::nullopt;
  // Sticky slot i is stamped 2i+2 when it is written, matching record_sticky.
  return try_read_committed_slot(slots[i], 2 * static_cast<std::uint64_t>(i) + 2);
}

void Breadcrumbs::push(std::string_view subsystem, std::string_view event, std::uint64_t now_ms) {
  std::uint64_t n = ring.pushes.fetch_add(1, std::memory_order_acq_rel);
  // The stamp is 2*(n+1): the first push gets 2 and the tenth gets 20; near overflow it saturates
  // at the maximum.
  std::uint64_t s = n >= std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                       : 2 * (n + 1);
  // The modulo makes each push overwrite the oldest ring slot once the ring has wrapped.
  store_fields(ring.slots[n % kRingSlots], s, now_ms, subsystem, event);
}

void Breadcrumbs::record(std::string_view subsystem, std::string_view event) {
  push(subsystem, event, monotonic_ms_now());
}

void Breadcrumbs::record_rate_limited(std::atomic<std::uint64_t>& site, std::string_view subsystem,
                                      std::string_view event) {
  std::uint64_t now = monotonic_ms_now();
  // Zero means the site has never recorded, so a real time of 0 is stored as 1.
  std::uint64_t stamp = now == 0 ? 1 : now;
  std::uint64_t last = site.load(kAcq);
  // Drops the event when less than kRateLimitMs has passed; a clock that seems to go backwards
  // counts as no time elapsed.
  if (last != 0 && (stamp > last ? stamp - last : 0) < kRateLimitMs) return;
  // Only the thread that wins the exchange records; a concurrent caller that loses drops its
  // event.
  if (!site.compare_exchange_strong(last, stamp, std::memory_order_acq_rel)) return;
  push(subsystem, event, now);
}

void Breadcrumbs::record_sticky(std::string_view subsystem, std::string_view event) {
  std::uint64_t now = monotonic_ms_now();
  std::uint64_t claimed = sticky.claimed.load(kAcq);
  // A slot that is claimed but not yet written fails to read, so two racing writers may both store
  // the same pair.
  for (std::uint64_t i = 0; i < claimed && i < kStickySlots; ++i) {
    auto b = sticky.try_read_index(static_cast<std::size_t>(i));
    if (b && b->subsystem == subsystem && b->event == event) return;
  }
  std::uint64_t c = sticky.claimed.load(kAcq);
  // Claims the next free slot by CAS; once all sticky slots are taken, new events are dropped.
  do {
    if (c >= kStickySlots) return;
  } while (!sticky.claimed.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel));
  store_fields(sticky.slots[c], 2 * c + 2, now, subsystem, event);
}

std::size_t Breadcrumbs::read_recent(std::array<Breadcrumb, kReadOut>& out) const {
  std::size_t n = 0;
  std::uint64_t claimed = sticky.claimed.load(kAcq);
  for (std::uint64_t i = 0; i < claimed && i < kStickySlots; ++i) {
    if (auto b = sticky.try_read_index(static_cast<std::size_t>(i))) out[n++] = *b;
  }
  std::uint64_t h = ring.pushes.load(kAcq);
  if (h > 0) {
    // Reads at most as many ring entries as there have been pushes, as there is room left in out,
    // and as the ring holds; with h = 5 and room for 3, it reads pushes 3, 4 and 5.
    std::uint64_t m = std::min<std::uint64_t>({h, kReadOut - n, kRingSlots});
    // c counts pushes from 1, so push c lives in slot (c - 1) % kRingSlots with stamp 2c.
    for (std::uint64_t c = h - m + 1; c <= h && n < kReadOut; ++c) {
      if (auto b = try_read_committed_slot(ring.slots[(c - 1) % kRingSlots], 2 * c)) out[n++] = *b;
    }
  }
  // Orders sticky and ring entries together by time.
  insertion_sort(out, n);
  return n;
}

Breadcrumbs& global() {
  // Constant-initialised: usable from the first instruction and from a signal handler.
  static constinit Breadcrumbs g;
  return g;
}

void record(std::string_view subsystem, std::string_view event) { global().record(subsystem, event); }
void record_rate_limited(std::atomic<std::uint64_t>& site, std::string_view subsystem, std::string_view event) {
  global().record_rate_limited(site, subsystem, event);
}
void record_sticky(std::string_view subsystem, std::string_view event) { global().record_sticky(subsystem, event); }
std::size_t read_recent(std::array<Breadcrumb, kReadOut>& out) { return global().read_recent(out); }

void set_start_instant(runtime_defaults::Instant start) {
  std::int64_t unset = kUnset;
  // Only the first caller's exchange from kUnset succeeds; later calls change nothing.
  g_start_ns.compare_exchange_strong(
      unset, std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count(),
      std::memory_order_acq_rel);
}

// Zeroes every slot and both counters, so stamps start again from 2.
void reset_global_for_test() {
  auto clear = [](Slot& s) {
    s.sequence.store(0);
    s.monotonic_ms.store(0);
    s.subsystem.store(nullptr);
    s.subsystem_len.store(0);
    s.event.store(nullptr);
    s.event_len.store(0);
  };
  auto& g = global();
  for (auto& s : g.sticky.slots) clear(s);
  for (auto& s : g.ring.slots) clear(s);
  g.sticky.claimed.store(0);
  g.ring.pushes.store(0);
}

void reset_start_instant_for_test() { g_start_ns.store(kUnset, kRel); }

std::uint64_t monotonic_ms_now() {
  auto now = runtime_defaults::monotonic_now();
  // The first timing call fixes the start at now, so it returns 0.
  if (g_start_ns.load(kAcq) == kUnset) set_start_instant(now);
  auto start = runtime_defaults::Instant(std::chrono::nanoseconds(g_start_ns.load(kAcq)));
  // A time at or before the start gives 0.
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

}  // namespace quillmet::diagnostics::breadcrumbs
