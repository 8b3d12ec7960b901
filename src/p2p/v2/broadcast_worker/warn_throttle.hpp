#pragma once
// A per-key limiter for warnings that could repeat on every tick or push: the first failure
// of a key warns, later ones within 300 s are only counted. Not synchronised: owners keep it
// behind their own lock.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "runtime_defaults.hpp"

namespace quillmet::p2p::v2::broadcast_worker {

class WarnThrottle {
 public:
  static constexpr std::size_t kMaxKeys = 1024;
  static constexpr std::chrono::seconds kWindow{300};

  struct Verdict {
    bool warn = false;
    std::uint32_t count = 0;  // meaningful only when warn is true
  };

  WarnThrottle();
  Verdict on_failure(std::string_view key, runtime_defaults::Instant now);
  void on_success(std::string_view key);
  std::size_t size() const { return map_.size(); }

 private:
  struct Entry {
    runtime_defaults::Instant last_warn;
    std::uint64_t seq = 0;
    std::uint32_t count = 0;
  };
  // Seeded per instance so keys chosen by peers cannot aim at one bucket.
  struct SeededHash {
    using is_transparent = void;
    std::size_t seed;
    std::size_t operator()(std::string_view s) const;
  };
  std::unordered_map<std::string, Entry, SeededHash, std::equal_to<>> map_;
  std::uint64_t next_seq_ = 0;
};

}  // namespace quillmet::p2p::v2::broadcast_worker
