#include "p2p/control/persistence.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "logging/log.hpp"
#include "p2p/v2/addr_utils.hpp"
#include "p2p/v2/connection_monitor.hpp"
#include "p2p/v2/removal_lww.hpp"
#include "settings/peer_store.hpp"

namespace quillmet::p2p::control {

// Manual falls through to "manual"; write() never emits it, because an absent source key already
// reads back as Manual.
std::string_view peer_source_text(PeerSource source) {
  switch (source) {
    case PeerSource::Hub: return "hub";
    case PeerSource::Uri: return "uri";
    case PeerSource::Gossip: return "gossip";
    case PeerSource::Manual: break;
  }
  return "manual";
}

namespace persistence {
namespace {

constexpr logging::Target kLog{"quillmet::p2p::control::persistence"};
constexpr logging::Target kStoreLog{"quillmet::settings::store"};

using quillmet::settings::PeerStore;
using quillmet::settings::StoreError;
using quillmet::settings::toml_list::FieldReader;

bool has_proper_name(const PeerEntry& e) { return !v2::addr_utils::is_auto_generated_name(e.name); }

// Formats the log message's address list, e.g. ["a", "b"], or [] when the list is empty.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_text::quote(items[i]);
  }
  return out + "]";
}

// The de-duplicating load, keeping the load's error for callers that must not write over a
// file they could not read.
std::expected<std::vector<PeerEntry>, StoreError> load_deduplicated(const PeerStore& store) {
  auto loaded = store.load();
  if (!loaded) return std::unexpected(loaded.error());
  auto& entries = *loaded;
  // Losers are only marked here and removed in the final pass, so the indices stored in both maps
  // stay valid.
  std::vector<bool> dropped(entries.size(), false);
  std::unordered_map<std::uint64_t, std::size_t> by_node_id;
  std::unordered_map<std::string, std::size_t> by_key;
  // Marks the loser of kept g against candidate j and returns the winner.
  auto contest = [&](std::size_t g, std::size_t j) {
    // A true result from pick_better_entry means the candidate wins and the entry kept so far is
    // dropped.
    if (pick_better_entry(entries[g], entries[j])) {
      dropped[g] = true;
      return j;
    }
    dropped[j] = true;
    return g;
  };
  for (std::size_t j = 0; j < entries.size(); ++j) {
    if (auto id = entries[j].node_id) {
      auto [it, fresh] = by_node_id.try_emplace(*id, j);
      // The first entry carrying an id claims it; when the recorded holder was already dropped, j
      // is left standing and the map keeps its old index.
      if (!fresh && !dropped[it->second]) it->second = contest(it->second, j);
    }
    auto key = v2::connection_monitor::canonical_endpoint_key(entries[j].address);
    if (!key.starts_with("iroh://")) continue;
    auto [it, fresh] = by_key.try_emplace(std::move(key), j);
    // An entry that just lost on node id is skipped, so a dropped entry never becomes a key's
    // winner.
    if (!fresh && !dropped[it->second] && !dropped[j]) it->second = contest(it->second, j);
  }
  std::vector<PeerEntry> result;
  result.reserve(entries.size());
  std::size_t removed = 0;
  for (std::size_t j = 0; j < entries.size(); ++j) {
    if (dropped[j]) {
      ++removed;
    } else {
      result.push_back(std::move(entries[j]));
    }
  }
  // The file is rewritten only when something was dropped; a failed rewrite is only logged, and
  // the deduplicated list is still returned.
  if (removed > 0) {
    if (auto saved = store.save(result); !saved) {
      kLog.warn("Failed to write deduplicated peers.toml after removing {} duplicate entries: {}", removed,
                saved.error().text());
    } else {
      kLog.info("Deduplicated peers.toml: removed {} duplicate entries", removed);
    }
  }
  return result;
}

}  // namespace

std::mutex& persist_lock() {
  static std::mutex lock;
  return lock;
}

PeerSource parse_peer_source(std::optional<std::string_view> text) {
  // A missing source means Manual.
  if (!text) return PeerSource::Manual;
  std::string lower(*text);
  // Only ASCII letters are lowered, so "HUB" and "Hub" both map to Hub; unknown text becomes
  // Manual rather than an error.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "hub") return PeerSource::Hub;
  if (lower == "uri") return PeerSource::Uri;
  if (lower == "gossip") return PeerSource::Gossip;
  return PeerSource::Manual;
}

std::expected<PeerSource, std::string> deserialize_peer_source(const toml::node* value) {
  if (!value) return PeerSource::Manual;
  const auto* s = value->as_string();
  // A missing key gives Manual, but a non-string value is an error, unlike an unrecognised string.
  if (!s) {
    return std::unexpected(fmt::format("invalid type for key `source`: {}, expected a string",
                                       quillmet::settings::toml_list::type_name(*value)));
  }
  return parse_peer_source(std::string_view(s->get()));
}

std::expected<PeerEntry, std::string> PeerCodec::parse(const toml::node& element) {
  // The keys in their order, which is also the order of an array-form record's values.
  static constexpr std::string_view kKeys[] = {"name",      "address", "added_at", "auth_code", "alternate_addresses",
                                               "node_id",   "source",  "peer_relay_url"};
  const toml::table* table = element.as_table();
  const toml::array* array = element.as_array();
  if (!table && !array) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct PeerEntry",
                                       quillmet::settings::toml_list::type_name(element)));
  }
  // Arrays longer than the key list are rejected; a shorter array gives no node for its trailing
  // positions.
  if (array && array->size() > std::size(kKeys)) {
    return std::unexpected(fmt::format("invalid length {}, expected at most {} elements", array->size(),
                                       std::size(kKeys)));
  }
  auto field = [&](std::size_t i) -> const toml::node* {
    return table ? table->get(kKeys[i]) : array->get(i);
  };
  FieldReader r;
  PeerEntry e;
  e.name = r.text(kKeys[0], field(0));
  e.address = r.text(kKeys[1], field(1));
  e.added_at = r.u64(kKeys[2], field(2));
  e.auth_code = r.opt_text(kKeys[3], field(3));
  e.alternate_addresses = r.texts(kKeys[4], field(4));
  // Checked here, before node_id and source build their own messages, so an error in the first
  // five fields is reported first.
  if (r.failed()) return std::unexpected(r.error());
  // node_id is stored as hex text, matching write(), which formats 255 as "ff".
  auto node_id = quillmet::settings::deserialize_opt_hex_u64(field(5));
  if (!node_id) return std::unexpected(fmt::format("invalid value for key `node_id`: {}", node_id.error()));
  e.node_id = *node_id;
  auto source = deserialize_peer_source(field(6));
  if (!source) return std::unexpected(source.error());
  e.source = *source;
  e.peer_relay_url = r.opt_text(kKeys[7], field(7));
  if (r.failed()) return std::unexpected(r.error());
  return e;
}

// Optional fields that are absent, and a Manual source, are left out, so a minimal entry writes
// only name, address and added_at.
void PeerCodec::write(const PeerEntry& e, quillmet::settings::toml_list::TableWriter& out) {
  out.text("name", e.name);
  out.text("address", e.address);
  out.u64("added_at", e.added_at);
  if (e.auth_code) out.text("auth_code", *e.auth_code);
  if (!e.alternate_addresses.empty()) out.texts("alternate_addresses", e.alternate_addresses);
  if (e.node_id) out.text("node_id", fmt::format("{:x}", *e.node_id));
  if (e.source != PeerSource::Manual) out.text("source", peer_source_text(e.source));
  if (e.peer_relay_url) out.text("peer_relay_url", *e.peer_relay_url);
}

bool pick_better_entry(const PeerEntry& kept, const PeerEntry& candidate) {
  // Precedence: having a node id, then a proper name, then a longer address, then a later
  // added_at. On a full tie kept wins. Example: both have ids and proper names, with addresses of
  // 20 and 25 characters, so the 25-character candidate wins.
  if (kept.node_id.has_value() != candidate.node_id.has_value()) return candidate.node_id.has_value();
  if (has_proper_name(kept) != has_proper_name(candidate)) return has_proper_name(candidate);
  if (kept.address.size() != candidate.address.size()) return candidate.address.size() > kept.address.size();
  return candidate.added_at > kept.added_at;
}

std::vector<PeerEntry> load_persisted_peers() {
  auto store = PeerStore::open();
  // A store that cannot be opened yields an empty list, and the lock is taken only after opening.
  if (!store) return {};
  std::lock_guard lock(persist_lock());
  return load_persisted_peers_from_store(*store);
}

// Takes no lock itself; its callers here already hold persist_lock, and any load error collapses
// to an empty list.
std::vector<PeerEntry> load_persisted_peers_from_store(const PeerStore& store) {
  auto entries = load_deduplicated(store);
  if (!entries) return {};
  return std::move(*entries);
}

std::expected<void, std::string> persist_peer_save(std::string_view name, std::string_view address,
                                                   std::optional<std::string_view> auth_code,
                                                   std::optional<std::uint64_t> added_at,
                                                   std::optional<std::uint64_t> node_id, PeerSource source) {
  auto store = PeerStore::open();
  if (!store) return std::unexpected(fmt::format("Failed to create peer store: {}", store.error().text()));
  std::lock_guard lock(persist_lock());
  // A file that exists but cannot be read or parsed is left alone: saving the one new entry
  // over it would throw away every other stored peer.
  auto loaded = load_deduplicated(*store);
  if (!loaded) return std::unexpected(fmt::format("Failed to persist peer to disk: {}", loaded.error().chain()));
  auto& entries = *loaded;

  // A match is sought first by canonical endpoint key, then by node id only when one is given.
  auto key = v2::connection_monitor::canonical_endpoint_key(address);
  auto found = std::find_if(entries.begin(), entries.end(), [&](const PeerEntry& e) {
    return v2::connection_monitor::canonical_endpoint_key(e.address) == key;
  });
  if (found == entries.end() && node_id) {
    found = std::find_if(entries.begin(), entries.end(), [&](const PeerEntry& e) { return e.node_id == node_id; });
  }
  if (found == entries.end()) {
    PeerEntry e;
    e.name = std::string(name);
    e.address = std::string(address);
    // added_at falls back to the current time in milliseconds when the caller gives none.
    e.added_at = added_at ? *added_at : v2::removal_lww::now_ms();
    if (auth_code) e.auth_code = std::string(*auth_code);
    e.node_id = node_id;
    e.source = source;
    entries.push_back(std::move(e));
  } else {
    PeerEntry& e = *found;
    if (!(v2::addr_utils::is_auto_generated_name(name) && has_proper_name(e))) e.name = std::string(name);
    if (auth_code) e.auth_code = std::string(*auth_code);
    if (added_at) e.added_at = *added_at;
    if (node_id) e.node_id = node_id;
    // A gossiped address replaces a non-gossip entry's address only when it is longer. Example:
    // stored manual address of 10 characters; a gossiped one of 8 is ignored, one of 12 replaces
    // it.
    bool keep_address =
        source == PeerSource::Gossip && address.size() <= e.address.size() && e.source != PeerSource::Gossip;
    if (!keep_address) e.address = std::string(address);
    // Manual and Uri sources never change; Hub yields to anything but Gossip; Gossip yields to
    // whatever source saves next.
    switch (e.source) {
      case PeerSource::Manual:
      case PeerSource::Uri: break;
      case PeerSource::Hub:
        if (source != PeerSource::Gossip) e.source = source;
        break;
      case PeerSource::Gossip: e.source = source; break;
    }
  }
  if (auto saved = store->save(entries); !saved) {
    return std::unexpected(fmt::format("Failed to persist peer to disk: {}", saved.error().chain()));
  }
  return {};
}

bool persist_peer_remove(std::string_view address) { return persist_peer_remove_with_node_id(address, std::nullopt); }

bool persist_peer_remove_with_node_id(std::string_view address, std::optional<std::uint64_t> node_id) {
  auto store = PeerStore::open();
  if (!store) return false;
  std::lock_guard lock(persist_lock());
  // Removes by exact address first; the returned bool says whether any entry was removed.
  auto removed = store->remove(address);
  if (!removed) {
    kLog.warn("Failed to remove peer from disk: {}", removed.error().text());
    return false;
  }
  if (*removed) return true;
  if (!node_id) return false;
  // Uses the non-locking loader because persist_lock is already held and std::mutex is not
  // recursive. This reload may itself rewrite the file when it drops duplicates.
  auto entries = load_persisted_peers_from_store(*store);
  auto holder = std::find_if(entries.begin(), entries.end(), [&](const PeerEntry& e) { return e.node_id == node_id; });
  if (holder == entries.end()) return false;
  auto by_id = store->remove(holder->address);
  if (!by_id) {
    kLog.warn("Failed to remove peer from disk by node_id {:x}: {}", *node_id, by_id.error().text());
    return false;
  }
  return *by_id;
}

void persist_peer_node_id(const std::vector<std::string>& addresses, std::uint64_t node_id) {
  auto store = PeerStore::open();
  if (!store) {
    kLog.warn("Failed to create peer store for node_id persist: {}", store.error().text());
    return;
  }
  std::lock_guard lock(persist_lock());
  auto entries = store->load();
  if (!entries) {
    kLog.warn("Failed to persist node_id to disk: {}", entries.error().text());
    return;
  }
  // Addresses are tried in order by exact string match; the first hit gets the node id, is saved,
  // and the function returns, so at most one entry changes.
  for (const auto& address : addresses) {
    auto found =
        std::find_if(entries->begin(), entries->end(), [&](const PeerEntry& e) { return e.address == address; });
    if (found == entries->end()) continue;
    found->node_id = node_id;
    if (auto saved = store->save(*entries); !saved) {
      kLog.warn("Failed to persist node_id to disk: {}", saved.error().text());
    }
    return;
  }
  // Reached only when no address matched, logged at debug level under the settings store target.
  kStoreLog.debug("No peer found for addresses {}, skipping node_id persist", quoted_list(addresses));
}

std::expected<void, std::string> persist_peer_alternates(std::string_view address,
                                                         const std::vector<std::string>& alternates) {
  auto store = PeerStore::open();
  if (!store) return std::unexpected(fmt::format("Failed to create peer store: {}", store.error().text()));
  std::lock_guard lock(persist_lock());
  auto entries = store->load();
  if (!entries) return std::unexpected(fmt::format("Failed to persist alternates: {}", entries.error().chain()));
  auto found = std::find_if(entries->begin(), entries->end(), [&](const PeerEntry& e) { return e.address == address; });
  // An unknown address is not an error: the function returns success without writing.
  if (found == entries->end()) return {};
  found->alternate_addresses = alternates;
  if (auto saved = store->save(*entries); !saved) {
    return std::unexpected(fmt::format("Failed to persist alternates: {}", saved.error().chain()));
  }
  return {};
}

std::expected<bool, std::string> persist_peer_migrate_address(std::string_view old_address,
                                                              std::string_view new_address) {
  auto store = PeerStore::open();
  if (!store) return std::unexpected(fmt::format("Failed to create peer store: {}", store.error().text()));
  std::lock_guard lock(persist_lock());
  auto entries = store->load();
  if (!entries) return std::unexpected(fmt::format("Failed to migrate peer address: {}", entries.error().chain()));
  auto found =
      std::find_if(entries->begin(), entries->end(), [&](const PeerEntry& e) { return e.address == old_address; });
  // False means no entry had exactly old_address, and nothing was written.
  if (found == entries->end()) return false;
  found->address = std::string(new_address);
  if (auto saved = store->save(*entries); !saved) {
    return std::unexpected(fmt::format("Failed to migrate peer address: {}", saved.error().chain()));
  }
  return true;
}

}  // namespace persistence
}  // namespace quillmet::p2p::control
