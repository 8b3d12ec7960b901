#pragma once
// The items this node published recently, so that peers that were offline can be caught up
// and no item goes twice to the same peer. Persisted as "outbox.json" after every change.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/global.hpp"

namespace quillmet::sync {

struct OutboxEntry {
  std::uint64_t id = 0;
  std::uint64_t timestamp = 0;  // wall-clock seconds
  std::uint64_t content_hash = 0;
  std::string content_type;
  std::string file_path;
  std::uint64_t size = 0;
  std::uint64_t origin_node_id = 0;
  std::set<std::uint64_t> delivered_to;
  std::set<std::uint64_t> owed_to;
  std::optional<Bytes> inline_payload;
  std::set<std::string> delivered_to_keys;
  bool operator==(const OutboxEntry&) const = default;
};

class Outbox {
 public:
  static constexpr std::size_t kCap = 100;
  static constexpr std::uint64_t kMaxAgeSecs = 86400;
  static constexpr std::size_t kMaxInlineBytes = 262'144;

  std::vector<OutboxEntry> entries;
  std::set<std::uint64_t> owed_peers;
  std::uint64_t next_id = 1;

  std::uint64_t append_with_payload(std::uint64_t content_hash, std::string content_type, std::string file_path,
                                    std::uint64_t size, std::uint64_t origin_node_id, std::optional<Bytes> payload);
  static std::uint64_t expiry_cutoff(std::uint64_t max_age_secs);
};

namespace outbox {

std::uint64_t outbox_append_with_payload(std::uint64_t content_hash, std::string content_type, std::string file_path,
                                         std::uint64_t size, std::uint64_t origin_node_id,
                                         std::optional<Bytes> payload);
void outbox_mark_delivered_key(std::uint64_t id, const std::string& key);
void persist_outbox(const std::vector<OutboxEntry>& entries);
std::filesystem::path outbox_persist_path();

// The compact JSON array of "outbox.json", and its reader (required keys checked).
std::string to_json_text(const std::vector<OutboxEntry>& entries);
std::expected<std::vector<OutboxEntry>, std::string> parse_json_text(std::string_view text);

Global<std::optional<Outbox>>& global_outbox();

}  // namespace outbox
}  // namespace quillmet::sync
