/*
 * Remembers up to kCapacity dedup keys in a recency list with a hash index, so lookup and eviction
 * take constant time. should_process only reads it, and mark_seen updates it.
 */
#include "p2p/v2/daemon/mesh.hpp"

#include "common/siphash.hpp"

namespace quillmet::p2p::v2::daemon {

namespace mesh {
std::uint64_t dedup_key(std::uint64_t origin, std::uint64_t hash) {
  return SipHasher13().write_u64(origin).write_u64(hash).finish();
}

}  // namespace mesh

bool MeshCoordinator::should_process(std::uint64_t origin, std::uint64_t hash) const {
  // Items this node originated are never processed, whatever the cache holds.
  if (origin == node_id) return false;
  if (keys_.empty()) return true;
  return !keys_.contains(mesh::dedup_key(origin, hash));
}

void MeshCoordinator::mark_seen(std::uint64_t origin, std::uint64_t hash) {
  auto key = mesh::dedup_key(origin, hash);
  if (auto it = keys_.find(key); it != keys_.end()) {
    // A repeat mark only moves the key to the front, postponing its eviction.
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
