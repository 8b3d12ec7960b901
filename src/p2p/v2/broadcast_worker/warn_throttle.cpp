/*
 * Rate-limits warnings per key: on_failure tells the caller whether to warn and how many failures
 * that warning covers, and on_success forgets the key so its next failure warns at once. Each key
 * gets a sequence number when it is first inserted, and the map drops the key with the lowest one
 * whenever it grows past kMaxKeys.
 */
#include "p2p/v2/broadcast_worker/warn_throttle.hpp"

#include <limits>
#include <random>

#include "logging/log.hpp"

namespace quillmet::p2p::v2::broadcast_worker {
namespace {

constexpr logging::Target kLog{"quillmet::p2p::v2::broadcast_worker"};

// The first `n` characters of s, cut at a UTF-8 character boundary.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, chars = 0;
  while (i < s.size() && chars < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return s.substr(0, i);
}

}  // namespace

std::size_t WarnThrottle::SeededHash::operator()(std::string_view s) const {
  // FNV-1a over the seed and the bytes.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return static_cast<std::size_t>(h ^ (h >> 29));
}

WarnThrottle::WarnThrottle() : map_(16, SeededHash{std::random_device{}()}) {}

WarnThrottle::Verdict WarnThrottle::on_failure(std::string_view key, runtime_defaults::Instant now) {
  if (auto it = map_.find(key); it != map_.end()) {
    auto& e = it->second;
    e.count += 1;
    // Example with failures at 0 s, 10 s, 20 s and 300 s: the first returns {true, 1} and stores
    // count 0, the next two only count, and the one at 300 s returns {true, 3} and resets the
    // count.
    if (now - e.last_warn >= kWindow) {
      e.last_warn = now;
      Verdict v{true, e.count};
      e.count = 0;
      return v;
    }
    return {};
  }
  auto seq = next_seq_;
  if (next_seq_ != std::numeric_limits<std::uint64_t>::max()) ++next_seq_;
  map_.emplace(std::string(key), Entry{now, seq, 0});
  // Only one key is added per call, so this removes at most one entry after a linear scan.
  while (map_.size() > kMaxKeys) {
    auto oldest = map_.begin();
    for (auto it = map_.begin(); it != map_.end(); ++it)
      if (it->second.seq < oldest->second.seq) oldest = it;
    if (kLog.enabled(logging::Level::Debug))
      kLog.debug("WarnThrottle: map at cap {} — dropped oldest key {}", kMaxKeys, first_chars(oldest->first, 30));
    map_.erase(oldest);
  }
  return {true, 1};
}

void WarnThrottle::on_success(std::string_view key) {
  if (auto it = map_.find(key); it != map_.end()) map_.erase(it);
}

}  // namespace quillmet::p2p::v2::broadcast_worker
