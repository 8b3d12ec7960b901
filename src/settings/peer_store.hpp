#pragma once
// "peers.toml": the list store of the stored peers, which drops entries whose address may
// not be stored on load and repeated address texts on save.

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "p2p/control/persistence.hpp"
#include "settings/list_store.hpp"

namespace quillmet::settings {

class PeerStore {
 public:
  static std::expected<PeerStore, StoreError> open();
  static PeerStore at(std::filesystem::path file) { return PeerStore(ListStore<Codec>::at(std::move(file))); }

  const std::filesystem::path& file_path() const { return file_.file_path(); }

  std::expected<std::vector<p2p::control::PeerEntry>, StoreError> load() const;
  std::expected<void, StoreError> save(const std::vector<p2p::control::PeerEntry>& entries) const;
  // Removes every entry whose address is exactly `address`; false (no write) when none is.
  std::expected<bool, StoreError> remove(std::string_view address) const;

 private:
  using Codec = p2p::control::persistence::PeerCodec;
  explicit PeerStore(ListStore<Codec> file) : file_(std::move(file)) {}
  ListStore<Codec> file_;
};

}  // namespace quillmet::settings
