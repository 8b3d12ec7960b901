#pragma once
// The stored peers ("peers.toml"): the record, and the load-change-save operations through
// which the rest of the daemon reads and changes the file. Every cycle holds persist_lock()
// from its first read until its save has finished.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <toml++/toml.h>

#include "settings/list_store.hpp"

namespace quillmet::settings {
class PeerStore;
}

namespace quillmet::p2p::control {

// Where a stored entry came from; manual is the default and is never written.
enum class PeerSource : std::uint8_t { Manual = 0, Hub = 1, Uri = 2, Gossip = 3 };

std::string_view peer_source_text(PeerSource source);  // "manual", "hub", "uri", "gossip"

struct PeerEntry {
  std::string name;
  std::string address;  // "iroh://..." or host and port
  std::uint64_t added_at = 0;  // Unix milliseconds
  std::optional<std::string> auth_code;
  std::vector<std::string> alternate_addresses;
  std::optional<std::uint64_t> node_id;
  PeerSource source = PeerSource::Manual;
  // Set by no operation here; every rewrite carries it over.
  std::optional<std::string> peer_relay_url;

  bool operator==(const PeerEntry&) const = default;
};

namespace persistence {

// Serializes every load-change-save cycle of "peers.toml" in this process. Not re-entrant:
// the operations below take it once; load_persisted_peers_from_store and the PeerStore
// operations never take it.
std::mutex& persist_lock();

// Any text other than "hub", "uri", "gossip" (A-Z lower-cased first), and none, is manual.
PeerSource parse_peer_source(std::optional<std::string_view> text);
// The stored value must be text; an absent key is manual.
std::expected<PeerSource, std::string> deserialize_peer_source(const toml::node* value);

// The record's TOML form: a table, or (older files) an array of the values in key order.
struct PeerCodec {
  using Record = PeerEntry;
  static constexpr std::string_view kFileName = "peers.toml";
  static constexpr std::string_view kListKey = "peers";
  static constexpr std::string_view kNoun = "peers";
  static constexpr bool kLogLoadCount = false;
  // Auth codes are credentials.
  static constexpr std::optional<mode_t> kMode = 0600;
  static std::expected<PeerEntry, std::string> parse(const toml::node& element);
  static void write(const PeerEntry& entry, quillmet::settings::toml_list::TableWriter& out);
};

// Whether `candidate` should replace `kept` among entries for the same peer.
bool pick_better_entry(const PeerEntry& kept, const PeerEntry& candidate);

// The stored peers, duplicates merged (the file is rewritten when any were); an empty list
// when the store cannot be opened or the file cannot be read or parsed.
std::vector<PeerEntry> load_persisted_peers();
// The same on a given store; the caller holds persist_lock().
std::vector<PeerEntry> load_persisted_peers_from_store(const quillmet::settings::PeerStore& store);

std::expected<void, std::string> persist_peer_save(std::string_view name, std::string_view address,
                                                   std::optional<std::string_view> auth_code,
                                                   std::optional<std::uint64_t> added_at,
                                                   std::optional<std::uint64_t> node_id, PeerSource source);
bool persist_peer_remove(std::string_view address);
bool persist_peer_remove_with_node_id(std::string_view address, std::optional<std::uint64_t> node_id);
void persist_peer_node_id(const std::vector<std::string>& addresses, std::uint64_t node_id);
std::expected<void, std::string> persist_peer_alternates(std::string_view address,
                                                         const std::vector<std::string>& alternates);
// True when an entry moved, false when none held the old address.
std::expected<bool, std::string> persist_peer_migrate_address(std::string_view old_address,
                                                              std::string_view new_address);

}  // namespace persistence
}  // namespace quillmet::p2p::control
