#include "p2p/v2/daemon/mesh.hpp"

namespace quillmet::p2p::v2::daemon {

namespace mesh {
namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  // Zero keys leave only the initialisation constants.
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t dedup_key(std::uint64_t origin, std::uint64_t hash) {
  // Two full little-endian words, then the final block holding only the length (16).
  SipState s;
  s.compress(origin);
  s.compress(hash);
  s.compress(std::uint64_t{16} << 56);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace mesh

bool MeshCoordinator::should_process(std::uint64_t origin, std::uint64_t hash) const {
  if (origin == node_id) return false;
  if (keys_.empty()) return true;
  return !keys_.contains(mesh::dedup_key(origin, hash));
}

void MeshCoordinator::mark_seen(std::uint64_t origin, std::uint64_t hash) {
  auto key = mesh::dedup_key(origin, hash);
  if (auto it = keys_.find(key); it != keys_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (keys_.size() >= kCapacity) {
    // Reuse the evicted entry's node for the new key.
    auto last = std::prev(order_.end());
    keys_.erase(*last);
    *last = key;
    order_.splice(order_.begin(), order_, last);
  } else {
    order_.push_front(key);
  }
  keys_.emplace(key, order_.begin());
}

}  // namespace quillmet::p2p::v2::daemon
