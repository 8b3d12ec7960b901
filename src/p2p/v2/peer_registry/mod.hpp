#pragma once
// The daemon's in-memory table of known peers, filed under the canonical endpoint key of
// their address, with indexes by display name and by node id. No locks, no files: the
// daemon's holder is the only reader and writer, and callers decide what is persisted.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmet::p2p::v2::peer_registry {

enum class PeerSource : std::uint8_t { Manual = 0, Hub = 1, Uri = 2, Gossip = 3 };

// Next stamp of the process-wide added-at counter: strictly increasing, never below the
// wall clock in milliseconds.
std::uint64_t next_added_at();

struct ConfiguredPeer {
  std::string name;
  std::string address;
  std::vector<std::string> addresses;
  std::vector<std::string> alternates;
  std::optional<std::uint64_t> node_id;
  std::optional<std::uint64_t> last_sync;
  std::optional<std::string> auth_code;
  std::optional<std::string> device_type;
  std::optional<std::string> peer_relay_url;
  std::optional<std::string> device_id;
  std::optional<std::string> relay_url;
  std::optional<std::string> verified_relay;
  std::optional<std::uint32_t> rtt_ms;
  std::uint64_t added_at = 0;
  bool transient = false;
  PeerSource source = PeerSource::Manual;

  ConfiguredPeer(std::string name, std::string address);

  // The address to store: the first full endpoint text (one with a query), else `address`.
  static std::string persist_address(const ConfiguredPeer& peer);
};

// How PeerRegistry::update changes the auth code: absent leaves it, an empty text clears it.
using AuthCodeChange = std::optional<std::string>;

class PeerRegistry {
 public:
  void add_peer(ConfiguredPeer peer);
  void add_transient(std::string name, std::string address);

  const ConfiguredPeer* get(std::string_view address) const;
  bool contains(std::string_view address) const;
  bool is_transient(std::string_view address) const;
  const ConfiguredPeer* get_by_name(std::string_view name) const;
  const ConfiguredPeer* get_by_node_id(std::uint64_t node_id) const;
  std::optional<std::string> addr_for_node_id(std::uint64_t node_id) const;
  bool is_known_node(std::uint64_t node_id) const;
  std::optional<std::string> name_for_addr(std::string_view address) const;

  // Returns the previous key when the entry holding the node id moved to `address`.
  std::optional<std::string> set_node_id(std::string_view address, std::uint64_t node_id);
  std::optional<ConfiguredPeer> remove(std::string_view address);
  void update(std::string_view address, std::optional<std::string> new_name,
              std::optional<std::vector<std::string>> new_addresses, AuthCodeChange auth_code);
  void clear();

  // Address operations.
  std::string build_connect_addr(std::string_view address) const;
  static std::optional<std::string> build_connect_addr_for_peer(const ConfiguredPeer& peer);
  static std::optional<std::string> best_iroh_connect_addr(const ConfiguredPeer& peer);
  std::chrono::milliseconds connect_timeout(std::string_view address) const;
  std::vector<std::string> get_all_addresses(std::string_view address) const;
  std::vector<std::string> addresses_for_node_id(std::uint64_t node_id) const;
  bool is_member_addr(std::string_view address) const;
  bool has_ip(std::string_view ip) const;
  std::optional<std::string> addr_for_device_id(std::string_view device_id) const;
  void set_device_id(std::string_view address, std::optional<std::string> device_id);
  void update_alternates(std::string_view address, std::vector<std::string> alternates);
  bool promote_to_active(std::string_view address);
  void demote_from_active(std::string_view address);
  bool merge_address_by_node_id(std::uint64_t node_id, std::string_view address);
  void clear_stale_iroh_addrs(std::string_view address);
  static std::optional<std::string> canonical_relay_url(std::string_view url);

  std::size_t len() const { return peers_.size(); }
  std::vector<ConfiguredPeer> all() const;

 private:
  ConfiguredPeer* find(std::string_view address);
  const ConfiguredPeer* find(std::string_view address) const;

  std::unordered_map<std::string, ConfiguredPeer> peers_;
  std::unordered_map<std::string, std::string> name_index_;
  std::unordered_map<std::uint64_t, std::string> node_index_;
};

}  // namespace quillmet::p2p::v2::peer_registry
