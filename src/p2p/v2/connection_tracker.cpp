/*
 * Keeps three maps in step: address to node id (0 while unknown), node id to its latest address,
 * and node id to endpoint hex. update_node_id_addr and move_addr keep the first two aligned, and
 * identity lookups read nodes_ then node_endpoints_. There is no locking, so the owner serialises
 * every call.
 */
#include "p2p/v2/connection_tracker.hpp"

namespace quillmet::p2p::v2 {

// try_emplace leaves an existing node id untouched, so re-adding a resolved address does not reset
// it to 0.
void ConnectionTracker::add_peer_addr(const std::string& addr) { addrs_.try_emplace(addr, 0); }

std::vector<std::string> ConnectionTracker::all_peer_addrs() const {
  std::vector<std::string> out;
  out.reserve(addrs_.size());
  for (const auto& [addr, _] : addrs_) out.push_back(addr);
  return out;
}

void ConnectionTracker::update_node_id_addr(std::uint64_t node_id, const std::string& addr) {
  nodes_[node_id] = addr;
  addrs_[addr] = node_id;
}

std::optional<std::uint64_t> ConnectionTracker::get_node_id_for_addr(const std::string& addr) const {
  auto it = addrs_.find(addr);
  // A stored 0 means the address is tracked but unresolved, and it is reported as nothing, like an
  // unknown address.
  if (it == addrs_.end() || it->second == 0) return std::nullopt;
  return it->second;
}

std::vector<std::string> ConnectionTracker::get_addrs_for_node_id(std::uint64_t node_id) const {
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return {};
  return {it->second};
}

std::vector<std::string> ConnectionTracker::identity_addrs_for_node_id(std::uint64_t node_id) const {
  auto out = get_addrs_for_node_id(node_id);
  if (auto it = node_endpoints_.find(node_id); it != node_endpoints_.end()) out.push_back("iroh://" + it->second);
  return out;
}

void ConnectionTracker::set_node_endpoint(std::uint64_t node_id, const std::string& endpoint_hex) {
  if (node_id == 0) return;
  node_endpoints_[node_id] = endpoint_hex;
}

void ConnectionTracker::remove_peer_sync(const std::string& addr) {
  auto it = addrs_.find(addr);
  if (it == addrs_.end()) return;
  const auto node_id = it->second;
  addrs_.erase(it);
  // An unresolved address has no node records to drop.
  if (node_id == 0) return;
  nodes_.erase(node_id);
  node_endpoints_.erase(node_id);
}

rt::Task<void> ConnectionTracker::remove_peer(std::string addr) {
  remove_peer_sync(addr);
  co_return;
}

void ConnectionTracker::move_addr(const std::string& from, const std::string& to) {
  if (from == to) return;
  auto it = addrs_.find(from);
  if (it == addrs_.end()) return;
  const auto node_id = it->second;
  addrs_.erase(it);
  // Any record already under `to` is overwritten by the moved node id.
  addrs_[to] = node_id;
  // Only a resolved address has a nodes_ entry to repoint.
  if (node_id != 0) nodes_[node_id] = to;
}

}  // namespace quillmet::p2p::v2
