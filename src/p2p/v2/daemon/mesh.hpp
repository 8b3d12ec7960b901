#pragma once
// Mesh de-duplication: an item reaching this node directly and again as a forward is
// processed once. The key function is shared with the inbound handler, so it is fixed.

#include <cstdint>
#include <list>
#include <unordered_map>

namespace quillmet::p2p::v2::daemon {

namespace mesh {

// SipHash-1-3 (zero keys) over origin and hash, each 8 bytes little-endian: the same value in
// every process and on every machine.
std::uint64_t dedup_key(std::uint64_t origin, std::uint64_t hash);

}  // namespace mesh

class MeshCoordinator {
 public:
  static constexpr std::size_t kCapacity = 1000;

  explicit MeshCoordinator(std::uint64_t node_id) : node_id(node_id) {}

  // Whether an item should be processed; never refreshes a key.
  bool should_process(std::uint64_t origin, std::uint64_t hash) const;
  // Records the item as processed, evicting the least recently marked key when full.
  void mark_seen(std::uint64_t origin, std::uint64_t hash);

  std::size_t len() const { return keys_.size(); }

  // This node's own id.
  std::uint64_t node_id;

 private:
  std::list<std::uint64_t> order_;  // most recently marked first
  std::unordered_map<std::uint64_t, std::list<std::uint64_t>::iterator> keys_;
};

}  // namespace quillmet::p2p::v2::daemon
