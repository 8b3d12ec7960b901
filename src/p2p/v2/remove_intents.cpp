/*
 * Keeps pending removals in a map keyed by key_of, with per-intent progress checks, a size bound,
 * JSON persistence and the start-up load. The hub-confirmation methods write the file right after
 * changing anything. A failed write is only logged at debug level, and the change stays in memory.
 * enforce_bound changes memory only.
 */
#include "p2p/v2/remove_intents.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "logging/log.hpp"
#include "p2p/v2/removal_file.hpp"

namespace quillmet::p2p::v2 {
namespace {

constexpr logging::Target kLog{"quillmet::p2p::v2::remove_intents"};

}  // namespace

// Keeps the order of targets; a target listed twice and still undelivered appears twice.
std::vector<std::string> RemoveIntent::undelivered() const {
  std::vector<std::string> out;
  for (const auto& t : targets) {
    if (std::ranges::find(delivered, t) == delivered.end()) out.push_back(t);
  }
  return out;
}

bool RemoveIntent::is_complete() const {
  const bool all_delivered =
      std::ranges::all_of(targets, [&](const std::string& t) { return std::ranges::find(delivered, t) != delivered.end(); });
  // For example targets {a, b} with delivered {a} is incomplete; no targets and no hub requirement
  // count as complete.
  return all_delivered && (!needs_hub || hub_confirmed);
}

bool RemoveIntent::matches(const TombstoneId& id) const {
  // Reuses Tombstone's identity matching by wrapping this intent's three identity fields, with
  // zeros and false for the rest.
  return Tombstone{device_id, node_id, iroh_hex, 0, 0, false}.matches(id);
}

void RemoveIntentSet::enforce_bound() {
  while (intents_.size() > kMaxRemoveIntents) {
    // The smallest seen_at_ms goes first; among equal stamps min_element picks the first in key
    // order.
    auto oldest = std::ranges::min_element(intents_, {}, [](const auto& kv) { return kv.second.seen_at_ms; });
    intents_.erase(oldest);
  }
}

std::expected<void, RemovalFileError> RemoveIntentSet::persist() const {
  // A set built without a path reports success without writing.
  if (!path_) return {};
  return removal_file::write(*path_, remove_intents::to_json(intents_), "remove-intent");
}

void RemoveIntentSet::mark_hub_confirmed(const TombstoneId& id) {
  // An empty identity returns before matching, so nothing is confirmed or written.
  if (id.is_empty()) return;
  bool changed = false;
  for (auto& [key, intent] : intents_) {
    if (!intent.hub_confirmed && intent.matches(id)) {
      intent.hub_confirmed = true;
      changed = true;
    }
  }
  if (!changed) return;
  if (auto written = persist(); !written) kLog.debug("remove-intent hub-confirm persist failed: {}", written.error());
}

std::size_t RemoveIntentSet::mark_hub_confirmed_absent_from_snapshot(const std::set<std::uint64_t>& node_ids,
                                                                     const std::set<std::string>& device_ids) {
  std::size_t confirmed = 0;
  for (auto& [key, intent] : intents_) {
    if (!intent.needs_hub || intent.hub_confirmed) continue;
    bool absent = false;
    if (intent.node_id) {
      // With a node id, the peer counts as gone only if both the node and any device id are
      // unlisted. Node 7 missing while device "d1" is still listed stays unconfirmed. An intent
      // with neither id is never confirmed here.
      absent = !node_ids.contains(*intent.node_id) && (!intent.device_id || !device_ids.contains(*intent.device_id));
    } else if (intent.device_id) {
      absent = !device_ids.contains(*intent.device_id);
    }
    if (absent) {
      intent.hub_confirmed = true;
      ++confirmed;
    }
  }
  if (confirmed != 0) {
    // The confirmations stay in memory and in the returned count even when the write fails.
    if (auto written = persist(); !written) {
      kLog.debug("remove-intent absence-confirm persist failed: {}", written.error());
    }
  }
  return confirmed;
}

namespace remove_intents {

std::optional<std::string> key_of(const TombstoneId& id) {
  // The node id wins over the other fields and is written in lower-case hex: node 255 gives
  // "node:ff". Empty strings count as absent.
  if (id.node_id) return fmt::format("node:{:x}", *id.node_id);
  if (id.iroh_hex && !id.iroh_hex->empty()) return "iroh:" + *id.iroh_hex;
  if (id.device_id && !id.device_id->empty()) return "dev:" + *id.device_id;
  return std::nullopt;
}

std::string to_json(const RemoveIntentSet::Map& intents) {
  // Oldest first; the position in the map breaks ties, which keeps the sort stable.
  std::vector<std::pair<std::pair<std::uint64_t, std::size_t>, const RemoveIntent*>> order;
  // The second member is the position in key order, so two intents with seen_at_ms 5 keep their
  // map order.
  for (const auto& [key, intent] : intents) order.push_back({{intent.seen_at_ms, order.size()}, &intent});
  std::ranges::sort(order, {}, [](const auto& e) { return e.first; });
  std::vector<const RemoveIntent*> sorted;
  for (const auto& e : order) sorted.push_back(e.second);
  auto list = nlohmann::ordered_json::array();
  for (const auto* i : sorted) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // Unset identity fields are left out rather than written as null; the readers treat both
    // alike.
    if (i->device_id) j["device_id"] = *i->device_id;
    if (i->node_id) j["node_id"] = *i->node_id;
    if (i->iroh_hex) j["iroh_hex"] = *i->iroh_hex;
    j["removed_by"] = i->removed_by;
    j["removed_at_ms"] = i->removed_at_ms;
    j["victim_addrs"] = i->victim_addrs;
    j["targets"] = i->targets;
    j["delivered"] = i->delivered;
    j["needs_hub"] = i->needs_hub;
    j["hub_confirmed"] = i->hub_confirmed;
    j["seen_at_ms"] = i->seen_at_ms;
    j["last_attempt_ms"] = i->last_attempt_ms;
    list.push_back(std::move(j));
  }
  nlohmann::ordered_json top = nlohmann::ordered_json::object();
  top["intents"] = std::move(list);
  return removal_file::dump(top);
}

Result<std::vector<RemoveIntent>, std::errc> parse_json(std::string_view text) {
  auto top = nlohmann::json::parse(text, nullptr, false);
  if (top.is_discarded()) return fail(std::errc::invalid_argument, std::string("not valid JSON"));
  if (!top.is_object()) return fail(std::errc::invalid_argument, std::string("top level is not an object"));
  std::vector<RemoveIntent> out;
  auto list = top.find("intents");
  // A missing or null list gives an empty result, not an error.
  if (list == top.end() || list->is_null()) return out;
  if (!list->is_array()) return fail(std::errc::invalid_argument, std::string("\"intents\" is not an array"));
  for (std::size_t n = 0; n < list->size(); ++n) {
    const auto& e = (*list)[n];
    if (!e.is_object()) return fail(std::errc::invalid_argument, "intent {} is not an object", n);
    RemoveIntent i;
    std::optional<removal_file::FieldError> err;
    auto take = [&](auto&& got, auto& into) {
      // Once one field fails the rest are skipped, so the message names only the first bad field.
      if (err) return;
      if (got) into = std::move(*got);
      else err = got.error();
    };
    take(removal_file::opt_string(e, "device_id"), i.device_id);
    take(removal_file::opt_u64(e, "node_id"), i.node_id);
    take(removal_file::opt_string(e, "iroh_hex"), i.iroh_hex);
    take(removal_file::req_string(e, "removed_by"), i.removed_by);
    take(removal_file::req_u64(e, "removed_at_ms"), i.removed_at_ms);
    take(removal_file::opt_strings(e, "victim_addrs"), i.victim_addrs);
    take(removal_file::opt_strings(e, "targets"), i.targets);
    take(removal_file::opt_strings(e, "delivered"), i.delivered);
    take(removal_file::opt_bool(e, "needs_hub"), i.needs_hub);
    take(removal_file::opt_bool(e, "hub_confirmed"), i.hub_confirmed);
    take(removal_file::req_u64(e, "seen_at_ms"), i.seen_at_ms);
    std::optional<std::uint64_t> last_attempt;
    take(removal_file::opt_u64(e, "last_attempt_ms"), last_attempt);
    // For example "intent 2: missing \"seen_at_ms\"". One bad intent fails the whole parse, and
    // load_at_startup then starts empty.
    if (err) return fail(std::errc::invalid_argument, "intent {}: {}", n, err->message);
    i.last_attempt_ms = last_attempt.value_or(0);
    out.push_back(std::move(i));
  }
  return out;
}

RemoveIntentSet load_at_startup(const std::filesystem::path& file, std::uint64_t now_ms) {
  RemoveIntentSet::Map map;
  if (auto text = fs::read_text(file)) {
    if (auto parsed = parse_json(*text)) {
      for (auto& intent : *parsed) {
        // A seen_at_ms ahead of now_ms counts as age 0 instead of wrapping around.
        const auto age = now_ms > intent.seen_at_ms ? now_ms - intent.seen_at_ms : 0;
        // An intent exactly seven days old is still kept, since the test is strictly greater.
        if (age > kRemoveIntentTtlMs || intent.is_complete()) continue;
        auto key = key_of(intent.id());
        if (!key) continue;
        // Later entries win; in a file that to_json wrote, a later entry has an equal or larger
        // seen_at_ms.
        map.insert_or_assign(std::move(*key), std::move(intent));
      }
    }
  }
  // The path is kept even after a failed read, so the next persist writes the file there.
  RemoveIntentSet set(file, std::move(map));
  set.enforce_bound();
  return set;
}

}  // namespace remove_intents
}  // namespace quillmet::p2p::v2
