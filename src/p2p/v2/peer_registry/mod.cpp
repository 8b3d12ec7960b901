/*
 * Keeps the peer table keyed by canonical endpoint key, plus name and node-id indexes whose values
 * are those keys. add_peer normalises a peer's addresses and, when the key is already present,
 * merges into the existing entry instead of replacing it. set_node_id can move an entry to a new
 * key, and remove and update edit the indexes alongside peers_. Because the indexes hold keys
 * rather than pointers, lookups by name or node id go back through peers_ and yield null when that
 * key is gone.
 */
#include "p2p/v2/peer_registry/mod.hpp"

#include <algorithm>
#include <atomic>

#include "p2p/v2/connection_monitor.hpp"
#include "p2p/v2/iroh_addr.hpp"
#include "runtime_defaults.hpp"

namespace quillmet::p2p::v2::peer_registry {
namespace {

// The function-local static is created once, on first use, and shared by every caller in the
// process.
std::atomic<std::uint64_t>& added_at_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// Every insertion and lookup goes through this key, so address texts that canonicalise alike reach
// the same entry.
std::string key_of(std::string_view address) { return connection_monitor::canonical_endpoint_key(address); }

// When canonicalisation fails, the raw text stands in, so an unparseable address is still compared
// and stored verbatim.
std::string canonical_or_self(std::string_view s) {
  return iroh_addr::canonicalize(s).value_or(std::string(s));
}

bool contains_text(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Appends each element of `from` unless `into` already holds one with the same canonical form.
void merge_canonical(std::vector<std::string>& into, const std::vector<std::string>& from) {
  // Each existing element is re-canonicalised on every comparison. Items are appended in canonical
  // form, so a duplicate later in `from` matches the copy just pushed and is skipped.
  for (const auto& item : from) {
    auto c = canonical_or_self(item);
    bool present = std::any_of(into.begin(), into.end(),
                               [&](const std::string& have) { return canonical_or_self(have) == c; });
    if (!present) into.push_back(std::move(c));
  }
}

}  // namespace

// The CAS loop keeps stamps strictly increasing across threads. With clock 1000 and counter 1000
// the result is 1001; with clock 1500 and counter 1001 it is 1500. A failed or spurious
// compare_exchange_weak reloads `current` and retries.
std::uint64_t next_added_at() {
  auto clock = runtime_defaults::now_unix_ms();
  auto& counter = added_at_counter();
  auto current = counter.load();
  while (true) {
    auto next = std::max(clock, current + 1);
    if (counter.compare_exchange_weak(current, next)) return next;
  }
}

// address_ is copied into `address` and only then moved into `addresses`, which relies on members
// being initialised in declaration order (address before addresses).
ConfiguredPeer::ConfiguredPeer(std::string name_, std::string address_)
    : name(std::move(name_)), address(address_), addresses{std::move(address_)}, added_at(next_added_at()) {}

// For addresses {"k", "x?relay=r"}, the result is "x?relay=r". It is `address` when no text has a
// query.
std::string ConfiguredPeer::persist_address(const ConfiguredPeer& peer) {
  for (const auto& a : peer.addresses)
    if (a.find('?') != std::string::npos) return a;
  return peer.address;
}

ConfiguredPeer* PeerRegistry::find(std::string_view address) {
  auto it = peers_.find(key_of(address));
  return it == peers_.end() ? nullptr : &it->second;
}

const ConfiguredPeer* PeerRegistry::find(std::string_view address) const {
  auto it = peers_.find(key_of(address));
  return it == peers_.end() ? nullptr : &it->second;
}

void PeerRegistry::add_peer(ConfiguredPeer p) {
  auto key = key_of(p.address);
  auto existing = peers_.find(key);
  // A transient (gossip) sighting never overwrites or downgrades an entry that is already
  // non-transient.
  if (p.transient && existing != peers_.end() && !existing->second.transient) return;

  // The original text is kept because the key may have lost its query. It still feeds relay
  // extraction and may be added as an extra address.
  std::string incoming = std::move(p.address);
  p.address = key;

  std::vector<std::string> addrs;
  // Addresses that fail to canonicalise are dropped here, unlike `incoming` below, which falls
  // back to its raw text.
  for (const auto& a : p.addresses) {
    auto c = iroh_addr::canonicalize(a);
    if (c && !contains_text(addrs, *c)) addrs.push_back(std::move(*c));
  }
  // The key is always present and placed first when it was not already among the canonical
  // addresses.
  if (!contains_text(addrs, key)) addrs.insert(addrs.begin(), key);
  auto c_incoming = canonical_or_self(incoming);
  if (c_incoming != key && !contains_text(addrs, c_incoming)) addrs.push_back(c_incoming);
  p.addresses = std::move(addrs);

  // An explicit relay_url wins. Otherwise the first address carrying a relay is used, and the raw
  // incoming text is tried last.
  if (!p.relay_url) {
    for (const auto& a : p.addresses) {
      if ((p.relay_url = iroh_addr::extract_relay_url(a))) break;
    }
    if (!p.relay_url) p.relay_url = iroh_addr::extract_relay_url(incoming);
  }

  // For a new entry, a name already indexed for another entry is repointed at this key.
  if (existing == peers_.end()) {
    name_index_[p.name] = key;
    if (p.node_id) node_index_[*p.node_id] = key;
    peers_.emplace(key, std::move(p));
    return;
  }

  // The merge keeps the existing entry's name, node id, auth code and relay when they are set. It
  // only adds missing addresses and alternates and fills empty fields. A permanent add upgrades a
  // transient entry and takes over its source.
  auto& e = existing->second;
  merge_canonical(e.addresses, p.addresses);
  merge_canonical(e.alternates, p.alternates);
  if (!e.node_id && p.node_id) {
    e.node_id = p.node_id;
    node_index_[*p.node_id] = key;
  }
  if (!e.auth_code) e.auth_code = p.auth_code;
  if (!e.relay_url && p.relay_url) e.relay_url = p.relay_url;
  if (e.transient && !p.transient) {
    e.transient = false;
    e.source = p.source;
  }
}

// Gossip-learned entries are marked transient, so a later manual or hub add can replace their
// source.
void PeerRegistry::add_transient(std::string name, std::string address) {
  ConfiguredPeer p(std::move(name), std::move(address));
  p.transient = true;
  p.source = PeerSource::Gossip;
  add_peer(std::move(p));
}

const ConfiguredPeer* PeerRegistry::get(std::string_view address) const { return find(address); }

bool PeerRegistry::contains(std::string_view address) const { return find(address) != nullptr; }

bool PeerRegistry::is_transient(std::string_view address) const {
  auto* p = find(address);
  return p && p->transient;
}

const ConfiguredPeer* PeerRegistry::get_by_name(std::string_view name) const {
  // A std::string is built because the index is keyed by std::string without heterogeneous lookup.
  auto it = name_index_.find(std::string(name));
  if (it == name_index_.end()) return nullptr;
  auto p = peers_.find(it->second);
  return p == peers_.end() ? nullptr : &p->second;
}

const ConfiguredPeer* PeerRegistry::get_by_node_id(std::uint64_t node_id) const {
  auto it = node_index_.find(node_id);
  if (it == node_index_.end()) return nullptr;
  auto p = peers_.find(it->second);
  return p == peers_.end() ? nullptr : &p->second;
}

// This returns the indexed key without checking that peers_ still holds an entry there.
std::optional<std::string> PeerRegistry::addr_for_node_id(std::uint64_t node_id) const {
  auto it = node_index_.find(node_id);
  if (it == node_index_.end()) return std::nullopt;
  return it->second;
}

bool PeerRegistry::is_known_node(std::uint64_t node_id) const { return node_index_.contains(node_id); }

// An exact key match is tried first. Otherwise the whole table is scanned for an address whose hex
// prefix matches, and the first hit in the unordered map's iteration order is returned.
std::optional<std::string> PeerRegistry::name_for_addr(std::string_view address) const {
  if (auto* p = find(address)) return p->name;
  for (const auto& [key, p] : peers_) {
    if (iroh_addr::hex_prefix_matches(p.address, address)) return p.name;
    for (const auto& a : p.addresses)
      if (iroh_addr::hex_prefix_matches(a, address)) return p.name;
  }
  return std::nullopt;
}

// If node_id is indexed under another key that still has an entry, that entry is re-keyed to
// `address`: any entry already at `address` is dropped with its name and node-id index rows, and
// the old key is returned. Otherwise the entry at `address`, if any, takes node_id, and its
// previous node id leaves the index. With no entry at `address` nothing changes.
std::optional<std::string> PeerRegistry::set_node_id(std::string_view address, std::uint64_t node_id) {
  auto key = key_of(address);
  std::optional<std::string> old;
  if (auto it = node_index_.find(node_id); it != node_index_.end()) old = it->second;

  if (old && *old != key && peers_.contains(*old)) {
    // extract removes the old map slot while keeping the entry, so it can be re-inserted under the
    // new key.
    auto node = peers_.extract(*old);
    ConfiguredPeer moved = std::move(node.mapped());
    name_index_.erase(moved.name);
    if (auto other = peers_.find(key); other != peers_.end()) {
      name_index_.erase(other->second.name);
      if (other->second.node_id) node_index_.erase(*other->second.node_id);
      peers_.erase(other);
    }
    moved.address = key;
    moved.node_id = node_id;
    name_index_[moved.name] = key;
    peers_.emplace(key, std::move(moved));
    node_index_[node_id] = key;
    return old;
  }
  if (auto it = peers_.find(key); it != peers_.end()) {
    auto& e = it->second;
    if (e.node_id && *e.node_id != node_id) node_index_.erase(*e.node_id);
    e.node_id = node_id;
    node_index_[node_id] = key;
  }
  return std::nullopt;
}

// The removed entry is returned so the caller can still use its fields, for example when
// persisting or logging.
std::optional<ConfiguredPeer> PeerRegistry::remove(std::string_view address) {
  auto it = peers_.find(key_of(address));
  if (it == peers_.end()) return std::nullopt;
  ConfiguredPeer p = std::move(it->second);
  peers_.erase(it);
  name_index_.erase(p.name);
  if (p.node_id) node_index_.erase(*p.node_id);
  return p;
}

// Addresses are stored as given, not canonicalised, with only the key ensured first. A rename
// moves the name index entry, and the auth code follows AuthCodeChange: absent leaves it, empty
// clears it, anything else replaces it.
void PeerRegistry::update(std::string_view address, std::optional<std::string> new_name,
                          std::optional<std::vector<std::string>> new_addresses, AuthCodeChange auth_code) {
  auto key = key_of(address);
  auto it = peers_.find(key);
  if (it == peers_.end()) return;
  auto& e = it->second;
  if (new_name) {
    name_index_.erase(e.name);
    e.name = std::move(*new_name);
    name_index_[e.name] = key;
  }
  if (new_addresses) {
    if (!contains_text(*new_addresses, key)) new_addresses->insert(new_addresses->begin(), key);
    e.addresses = std::move(*new_addresses);
  }
  if (auth_code) {
    if (auth_code->empty()) {
      e.auth_code.reset();
    } else {
      e.auth_code = std::move(*auth_code);
    }
  }
}

void PeerRegistry::clear() {
  peers_.clear();
  name_index_.clear();
  node_index_.clear();
}

// This returns copies in unspecified hash order.
std::vector<ConfiguredPeer> PeerRegistry::all() const {
  std::vector<ConfiguredPeer> out;
  out.reserve(peers_.size());
  for (const auto& [key, p] : peers_) out.push_back(p);
  return out;
}

}  // namespace quillmet::p2p::v2::peer_registry
