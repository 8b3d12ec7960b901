/*
 * Wraps a list store of peer entries and filters entries on the way in and out. Load drops entries
 * whose address fails peer-address validation and logs how many were kept and dropped. Save keeps
 * only the first entry for each exact address text. Remove is a load, filter and save built on
 * those two. Errors from the underlying store pass through unchanged.
 */
#include "settings/peer_store.hpp"

#include <unordered_set>

#include "common/debug_text.hpp"
#include "logging/log.hpp"
#include "network/validate.hpp"

namespace quillmet::settings {
namespace {

constexpr logging::Target kLog{"quillmet::settings::store"};

}  // namespace

std::expected<PeerStore, StoreError> PeerStore::open() {
  auto file = ListStore<Codec>::open();
  if (!file) return std::unexpected(file.error());
  return PeerStore(std::move(*file));
}

std::expected<std::vector<p2p::control::PeerEntry>, StoreError> PeerStore::load() const {
  auto loaded = file_.load();
  // The error result has the same type as this method's, so it is returned as it stands.
  if (!loaded) return loaded;
  std::vector<p2p::control::PeerEntry> kept;
  kept.reserve(loaded->size());
  std::size_t dropped = 0;
  for (auto& e : *loaded) {
    if (network::validate::is_valid_peer_address(e.address)) {
      kept.push_back(std::move(e));
      continue;
    }
    kLog.warn("PeerStore.load: dropping invalid peer entry name={} address={} (legacy mDNS self-discovery pollution)",
              e.name, e.address);
    ++dropped;
  }
  if (dropped == 0) {
    kLog.debug("Loaded {} peers from {}", kept.size(), debug_text::quote_path(file_path()));
  } else {
    kLog.info("Loaded {} peers from {} (dropped {} invalid)", kept.size(), debug_text::quote_path(file_path()),
              dropped);
  }
  return kept;
}

std::expected<void, StoreError> PeerStore::save(const std::vector<p2p::control::PeerEntry>& entries) const {
  std::vector<p2p::control::PeerEntry> unique;
  unique.reserve(entries.size());
  // The views point into the caller's entries, which outlive this set, so no address text is
  // copied for the check.
  std::unordered_set<std::string_view> seen;
  for (const auto& e : entries) {
    // Only the first entry with a given address is kept; a later one is dropped even when its name
    // differs.
    if (!seen.insert(e.address).second) {
      kLog.warn("PeerStore.save: dropping duplicate peer entry name={} address={}", e.name, e.address);
      continue;
    }
    unique.push_back(e);
  }
  return file_.save(unique);
}

std::expected<bool, StoreError> PeerStore::remove(std::string_view address) const {
  // Reading through load drops invalid entries as well, so a successful removal also rewrites the
  // file without them.
  auto entries = load();
  if (!entries) return std::unexpected(entries.error());
  auto before = entries->size();
  std::erase_if(*entries, [&](const p2p::control::PeerEntry& e) { return e.address == address; });
  if (entries->size() == before) return false;
  // Saving through save also removes repeated addresses before the write.
  auto saved = save(*entries);
  if (!saved) return std::unexpected(saved.error());
  return true;
}

}  // namespace quillmet::settings
