#pragma once
// The daemon's bookkeeping of the peer addresses it deals with and the node ids behind them,
// for addresses it may talk to before, or without, a registry entry. Lookups use the address
// text exactly as given: callers pass the form they registered. Lives inside the daemon
// state and follows its ownership (no lock of its own).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rt/asio.hpp"

namespace quillmet::p2p::v2 {

class ConnectionTracker {
 public:
  // Starts tracking `addr` with no node id; a tracked address is left as it is.
  void add_peer_addr(const std::string& addr);
  std::vector<std::string> all_peer_addrs() const;
  // `addr` belongs to `node_id`; the node's earlier address keeps its own record.
  void update_node_id_addr(std::uint64_t node_id, const std::string& addr);
  std::optional<std::uint64_t> get_node_id_for_addr(const std::string& addr) const;
  std::vector<std::string> get_addrs_for_node_id(std::uint64_t node_id) const;
  // The tracked address of the node, then "iroh://<endpoint hex>" when known.
  std::vector<std::string> identity_addrs_for_node_id(std::uint64_t node_id) const;
  // Records the endpoint hex learnt together with a node id.
  void set_node_endpoint(std::uint64_t node_id, const std::string& endpoint_hex);
  // Forgets the address and, when it had one, everything about its node.
  void remove_peer_sync(const std::string& addr);
  rt::Task<void> remove_peer(std::string addr);
  // A connection succeeded under `to` rather than the tracked `from`: the record moves.
  void move_addr(const std::string& from, const std::string& to);

 private:
  std::map<std::string, std::uint64_t> addrs_;  // 0: no node id yet
  std::map<std::uint64_t, std::string> nodes_;
  std::map<std::uint64_t, std::string> node_endpoints_;
};

}  // namespace quillmet::p2p::v2
