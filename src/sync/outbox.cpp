/*
 * Keeps a bounded in-memory log of sent clipboard items, held in one process-wide optional guarded
 * by Global, and mirrors it to outbox.json after each change. Each append drops an oversized
 * inline payload, skips an immediate repeat of the same hash, stamps a new id and time, and
 * records the peers it is owed to. The JSON writer and the strict reader form a round trip over
 * the same field names. Delivery marks are added per entry by key and persisted at once.
 */
#include "sync/outbox.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "logging/log.hpp"
#include "paths/paths.hpp"
#include "runtime_defaults.hpp"

namespace quillmet::sync {
namespace {

constexpr logging::Target kLog{"quillmet::sync::outbox"};

}  // namespace

std::uint64_t Outbox::append_with_payload(std::uint64_t content_hash, std::string content_type,
                                          std::string file_path, std::uint64_t size, std::uint64_t origin_node_id,
                                          std::optional<Bytes> payload) {
  // An oversized payload is dropped, but the entry is still recorded with its path and size.
  if (payload && payload->size() > kMaxInlineBytes) payload.reset();
  // An immediate repeat of the same item is not recorded twice.
  if (!entries.empty() && entries.back().content_hash == content_hash) return entries.back().id;
  auto id = next_id++;
  OutboxEntry e;
  e.id = id;
  e.timestamp = runtime_defaults::now_unix_secs();
  e.content_hash = content_hash;
  e.content_type = std::move(content_type);
  e.file_path = std::move(file_path);
  e.size = size;
  e.origin_node_id = origin_node_id;
  // Each entry takes its own copy of the peer set owed at append time, so later changes to
  // owed_peers do not touch it.
  e.owed_to = owed_peers;
  e.inline_payload = std::move(payload);
  entries.push_back(std::move(e));
  while (entries.size() > kCap) entries.erase(entries.begin());
  return id;
}

std::uint64_t Outbox::expiry_cutoff(std::uint64_t max_age_secs) {
  auto now = runtime_defaults::now_unix_secs();
  // Saturates at 0, so with now=1000 and max_age_secs=3600 the cutoff is 0.
  return now > max_age_secs ? now - max_age_secs : 0;
}

namespace outbox {

Global<std::optional<Outbox>>& global_outbox() {
  static Global<std::optional<Outbox>> g;
  return g;
}

std::filesystem::path outbox_persist_path() { return paths::quillmet_dir() / "outbox.json"; }

std::string to_json_text(const std::vector<OutboxEntry>& entries) {
  // ordered_json keeps the keys in the order written; inline is written only when a payload is
  // present.
  auto arr = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json j;
    j["id"] = e.id;
    j["timestamp"] = e.timestamp;
    j["content_hash"] = e.content_hash;
    j["content_type"] = e.content_type;
    j["file_path"] = e.file_path;
    j["size"] = e.size;
    j["origin_node_id"] = e.origin_node_id;
    j["delivered_to"] = e.delivered_to;
    j["owed_to"] = e.owed_to;
    if (e.inline_payload) j["inline"] = *e.inline_payload;
    j["delivered_to_keys"] = e.delivered_to_keys;
    arr.push_back(std::move(j));
  }
  return arr.dump();
}

namespace {

// Strict readers: nlohmann would silently wrap -1 or 300 into an unsigned field.
struct BadField : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::uint64_t u64(const nlohmann::json& v, std::string_view key) {
  // Negative numbers and floating-point values fail this test rather than being converted.
  if (!v.is_number_unsigned()) throw BadField(fmt::format("`{}` must be an unsigned integer", key));
  return v.get<std::uint64_t>();
}

std::set<std::uint64_t> u64_set(const nlohmann::json& v, std::string_view key) {
  if (!v.is_array()) throw BadField(fmt::format("`{}` must be an array", key));
  std::set<std::uint64_t> out;
  for (const auto& x : v) out.insert(u64(x, key));
  return out;
}

Bytes byte_list(const nlohmann::json& v) {
  if (!v.is_array()) throw BadField("`inline` must be an array");
  Bytes out;
  // The reservation is capped, so a huge array in the file cannot force a huge allocation up
  // front.
  out.reserve(std::min<std::size_t>(v.size(), Outbox::kMaxInlineBytes));
  for (const auto& x : v) {
    auto n = u64(x, "inline");
    if (n > 255) throw BadField("`inline` holds a value above 255");
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace

std::expected<std::vector<OutboxEntry>, std::string> parse_json_text(std::string_view text) {
  // Parsing with exceptions off marks a syntax error as discarded instead of throwing.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("outbox.json is not valid JSON");
  if (!doc.is_array()) return std::unexpected("outbox.json is not a JSON array");
  std::vector<OutboxEntry> out;
  try {
    for (const auto& j : doc) {
      // Any single bad entry fails the whole file; no partial list is returned.
      if (!j.is_object()) return std::unexpected("outbox entry is not an object");
      // These seven fields are required; the set fields and inline default to empty when absent.
      for (const char* k : {"id", "timestamp", "content_hash", "content_type", "file_path", "size", "origin_node_id"})
        if (!j.contains(k)) return std::unexpected(std::string("missing field `") + k + "`");
      OutboxEntry e;
      e.id = u64(j.at("id"), "id");
      e.timestamp = u64(j.at("timestamp"), "timestamp");
      e.content_hash = u64(j.at("content_hash"), "content_hash");
      // A string field of the wrong type throws a library exception, which the second handler
      // reports.
      e.content_type = j.at("content_type").get<std::string>();
      e.file_path = j.at("file_path").get<std::string>();
      e.size = u64(j.at("size"), "size");
      e.origin_node_id = u64(j.at("origin_node_id"), "origin_node_id");
      if (j.contains("delivered_to")) e.delivered_to = u64_set(j.at("delivered_to"), "delivered_to");
      if (j.contains("owed_to")) e.owed_to = u64_set(j.at("owed_to"), "owed_to");
      // An explicit null inline value is treated the same as an absent one.
      if (j.contains("inline") && !j.at("inline").is_null()) e.inline_payload = byte_list(j.at("inline"));
      if (j.contains("delivered_to_keys"))
        e.delivered_to_keys = j.at("delivered_to_keys").get<std::set<std::string>>();
      out.push_back(std::move(e));
    }
  } catch (const BadField& ex) {
    return std::unexpected(std::string("invalid outbox entry: ") + ex.what());
  } catch (const nlohmann::json::exception& ex) {
    return std::unexpected(std::string("invalid outbox entry: ") + ex.what());
  }
  return out;
}

// Failures are only logged at debug level; the in-memory outbox is unaffected either way.
void persist_outbox(const std::vector<OutboxEntry>& entries) {
  std::string text;
  try {
    text = to_json_text(entries);
  } catch (const std::exception& e) {
    kLog.debug("Outbox serialize failed: {}", e.what());
    return;
  }
  // Written whole through a temporary file, so a crash mid-write cannot leave a damaged file.
  if (auto w = fs::write_atomic(outbox_persist_path(), std::string_view(text)); !w)
    kLog.debug("Outbox persist failed: {}", w.error().message());
}

std::uint64_t outbox_append_with_payload(std::uint64_t content_hash, std::string content_type, std::string file_path,
                                         std::uint64_t size, std::uint64_t origin_node_id,
                                         std::optional<Bytes> payload) {
  return global_outbox().with([&](std::optional<Outbox>& ob) {
    // The outbox is created on first use.
    if (!ob) ob.emplace();
    auto id = ob->append_with_payload(content_hash, std::move(content_type), std::move(file_path), size,
                                      origin_node_id, std::move(payload));
    // The whole list is persisted after every append, including an immediate repeat that added
    // nothing.
    persist_outbox(ob->entries);
    return id;
  });
}

void outbox_mark_delivered_key(std::uint64_t id, const std::string& key) {
  global_outbox().with([&](std::optional<Outbox>& ob) {
    // With no outbox or no matching id this does nothing and writes nothing.
    if (!ob) return;
    for (auto& e : ob->entries) {
      if (e.id != id) continue;
      // Inserting into a set ignores an existing key, though the file is still rewritten in that
      // case.
      e.delivered_to_keys.insert(key);
      persist_outbox(ob->entries);
      return;
    }
  });
}

}  // namespace outbox
}  // namespace quillmet::sync
