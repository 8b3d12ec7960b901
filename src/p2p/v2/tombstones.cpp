/*
 * Keeps the list of removed peers and the process-wide gate built from it. record_at prunes
 * expired entries, merges into a matching tombstone or appends one, caps the list, then writes it
 * out through to_json. contains and live_iroh_hexes answer queries against the 30-day lifetime.
 * load_at_startup rebuilds a store from the saved file through parse_json, dropping expired
 * entries and moving an unreadable file aside rather than letting it be overwritten. The gate is
 * filled only by refresh_removal_gate with hexes the caller supplies (typically live_iroh_hexes),
 * and is_sender_tombstoned reads it; nothing in the store updates the gate itself.
 */
#include "p2p/v2/tombstones.hpp"

#include <algorithm>

#include "common/fs.hpp"
#include "common/global.hpp"
#include "logging/log.hpp"
#include "p2p/v2/connection_monitor.hpp"
#include "p2p/v2/iroh_addr.hpp"
#include "p2p/v2/removal_file.hpp"
#include "runtime_defaults.hpp"

namespace quillmet::p2p::v2 {
namespace {

constexpr logging::Target kLog{"quillmet::p2p::v2::tombstones"};

// Clamps to zero so a backwards clock step or a future stamp cannot wrap the unsigned subtraction:
// now 1000 and seen 1500 gives age 0, which counts as live.
std::uint64_t age_ms(std::uint64_t now_ms, std::uint64_t seen_at_ms) {
  return now_ms > seen_at_ms ? now_ms - seen_at_ms : 0;
}

// Each part matches only when the id carries it and the tombstone holds the same value; an absent
// part never matches. For example, a tombstone {node 7} matches an id {node 7, device "a"} through
// the node id alone.
bool ids_match(const std::optional<std::string>& device_id, const std::optional<std::uint64_t>& node_id,
               const std::optional<std::string>& iroh_hex, const TombstoneId& id) {
  if (id.device_id && device_id == id.device_id) return true;
  if (id.node_id && node_id == id.node_id) return true;
  if (!id.iroh_hex) return false;
  return iroh_hex == id.iroh_hex;
}

// With enforce false, is_sender_tombstoned answers false for every sender whatever hexes holds;
// refresh replaces both fields together.
struct RemovalGate {
  bool enforce = true;
  std::set<std::string> hexes;
};

// A function-local static is built on first call, so the gate exists before any inbound handler
// reads it regardless of static initialisation order.
Global<RemovalGate>& removal_gate() {
  static Global<RemovalGate> gate;
  return gate;
}

}  // namespace

TombstoneId TombstoneId::from_addr_and_ids(std::string_view addr, std::optional<std::string> device_id,
                                           std::optional<std::uint64_t> node_id) {
  TombstoneId id;
  id.node_id = node_id;
  if (device_id && !device_id->empty()) id.device_id = std::move(device_id);
  id.iroh_hex = tombstones::iroh_hex_of(addr);
  return id;
}

bool Tombstone::matches(const TombstoneId& id) const { return ids_match(device_id, node_id, iroh_hex, id); }

// The bound is inclusive: a tombstone exactly kTombstoneTtlMs old is still live.
bool Tombstone::is_live_at(std::uint64_t now_ms) const { return age_ms(now_ms, seen_at_ms) <= kTombstoneTtlMs; }

// Expired entries are skipped here, not removed, since this method is const; pruning happens in
// record_at.
bool TombstoneStore::contains(const TombstoneId& id) const {
  if (id.is_empty()) return false;
  const auto now = runtime_defaults::now_unix_ms();
  return std::ranges::any_of(entries_, [&](const Tombstone& t) { return t.is_live_at(now) && t.matches(id); });
}

// Pruning runs first so an expired tombstone can neither absorb the new id nor count toward the
// cap. Only the first match is merged; other matching entries stay as they are.
std::expected<void, RemovalFileError> TombstoneStore::record_at(const TombstoneId& id, std::uint64_t removed_at_ms,
                                                                bool confirmed, std::uint64_t now_ms) {
  if (id.is_empty()) return {};
  std::erase_if(entries_, [&](const Tombstone& t) { return !t.is_live_at(now_ms); });
  auto found = std::ranges::find_if(entries_, [&](const Tombstone& t) { return t.matches(id); });
  if (found != entries_.end()) {
    // Merging only fills parts that are missing and never replaces a stored identity part.
    if (!found->device_id) found->device_id = id.device_id;
    if (!found->node_id) found->node_id = id.node_id;
    if (!found->iroh_hex) found->iroh_hex = id.iroh_hex;
    // Keeps the later removal time: stored 500 and new 300 leaves 500.
    found->removed_at_ms = std::max(found->removed_at_ms, removed_at_ms);
    // Resetting seen_at_ms restarts the 30-day lifetime from this record.
    found->seen_at_ms = now_ms;
    // Once confirmed, a tombstone stays confirmed through later unconfirmed records.
    found->confirmed = found->confirmed || confirmed;
  } else {
    entries_.push_back(Tombstone{id.device_id, id.node_id, id.iroh_hex, removed_at_ms, now_ms, confirmed});
  }
  // A loop rather than one erase, because a store loaded by load_at_startup is not capped and may
  // hold more than 64 entries.
  while (entries_.size() > kMaxTombstones) {
    // min_element keeps the first of several equally old ones.
    auto oldest = std::ranges::min_element(entries_, {}, &Tombstone::seen_at_ms);
    entries_.erase(oldest);
  }
  // The change in memory is kept even when the write fails; the caller only receives the error.
  return persist();
}

std::expected<void, RemovalFileError> TombstoneStore::persist() const {
  // A store without a path is in-memory only, and persisting it always succeeds.
  if (!path_) return {};
  return removal_file::write(*path_, tombstones::to_json(entries_), "tombstone");
}

// Removes every match, not just the first, and does not persist; the caller must call persist. An
// empty id matches nothing and returns 0.
std::size_t TombstoneStore::remove_matching(const TombstoneId& id) {
  return std::erase_if(entries_, [&](const Tombstone& t) { return t.matches(id); });
}

// The set removes duplicates shared by several tombstones; tombstones without an endpoint hex
// contribute nothing.
std::set<std::string> TombstoneStore::live_iroh_hexes(std::uint64_t now_ms) const {
  std::set<std::string> out;
  for (const auto& t : entries_) {
    if (t.iroh_hex && t.is_live_at(now_ms)) out.insert(*t.iroh_hex);
  }
  return out;
}

namespace tombstones {

std::optional<std::string> iroh_hex_of(std::string_view addr) {
  auto key = connection_monitor::canonical_endpoint_key(addr);
  if (!key.starts_with(iroh_addr::kScheme) || key.size() == iroh_addr::kScheme.size()) return std::nullopt;
  return key.substr(iroh_addr::kScheme.size());
}

std::string to_json(const std::vector<Tombstone>& entries) {
  // ordered_json keeps insertion order, which gives the fixed key order; absent optional parts are
  // left out of the object rather than written as null.
  auto list = nlohmann::ordered_json::array();
  for (const auto& t : entries) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (t.device_id) j["device_id"] = *t.device_id;
    if (t.node_id) j["node_id"] = *t.node_id;
    if (t.iroh_hex) j["iroh_hex"] = *t.iroh_hex;
    j["removed_at_ms"] = t.removed_at_ms;
    j["seen_at_ms"] = t.seen_at_ms;
    j["confirmed"] = t.confirmed;
    list.push_back(std::move(j));
  }
  nlohmann::ordered_json top = nlohmann::ordered_json::object();
  top["entries"] = std::move(list);
  return removal_file::dump(top);
}

Result<std::vector<Tombstone>, std::errc> parse_json(std::string_view text) {
  // Parsing with exceptions off returns a discarded value instead of throwing, which is tested
  // next.
  auto top = nlohmann::json::parse(text, nullptr, false);
  if (top.is_discarded()) return fail(std::errc::invalid_argument, std::string("not valid JSON"));
  if (!top.is_object()) return fail(std::errc::invalid_argument, std::string("top level is not an object"));
  std::vector<Tombstone> out;
  auto entries = top.find("entries");
  // A missing or null "entries" reads as an empty list, not an error.
  if (entries == top.end() || entries->is_null()) return out;
  if (!entries->is_array()) return fail(std::errc::invalid_argument, std::string("\"entries\" is not an array"));
  // One bad entry fails the whole file, and the message carries its index.
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const auto& e = (*entries)[i];
    if (!e.is_object()) return fail(std::errc::invalid_argument, "entry {} is not an object", i);
    auto device_id = removal_file::opt_string(e, "device_id");
    auto node_id = removal_file::opt_u64(e, "node_id");
    auto iroh_hex = removal_file::opt_string(e, "iroh_hex");
    auto removed_at = removal_file::req_u64(e, "removed_at_ms");
    auto seen_at = removal_file::req_u64(e, "seen_at_ms");
    auto confirmed = removal_file::opt_bool(e, "confirmed");
    // Checks the fields in declaration order, so the reported message is that of the first failing
    // field.
    for (const auto* err : {device_id ? nullptr : &device_id.error(), node_id ? nullptr : &node_id.error(),
                            iroh_hex ? nullptr : &iroh_hex.error(), removed_at ? nullptr : &removed_at.error(),
                            seen_at ? nullptr : &seen_at.error(), confirmed ? nullptr : &confirmed.error()}) {
      if (err) return fail(std::errc::invalid_argument, "entry {}: {}", i, err->message);
    }
    out.push_back(Tombstone{*device_id, *node_id, *iroh_hex, *removed_at, *seen_at, *confirmed});
  }
  return out;
}

TombstoneStore load_at_startup(const std::filesystem::path& file, std::uint64_t now_ms) {
  std::error_code ec;
  // Only a file that is confirmed missing, with no error from the check, gives a fresh empty
  // store; a failing check falls through to the read and its error.
  if (!std::filesystem::exists(file, ec) && !ec) return TombstoneStore(file, {});
  auto text = fs::read_text(file);
  std::string problem;
  if (text) {
    auto parsed = parse_json(*text);
    if (parsed) {
      // Expired entries are dropped in memory only; the file keeps them until the next persist.
      std::erase_if(*parsed, [&](const Tombstone& t) { return !t.is_live_at(now_ms); });
      return TombstoneStore(file, std::move(*parsed));
    }
    problem = parsed.error().message;
  } else {
    problem = text.error().message();
  }
  // Starting empty would let the next write replace the only record of the removed peers.
  auto aside = file;
  aside += kDamagedSuffix;
  // The error-code overload of rename does not throw; a failed rename is only logged, and the
  // store still starts empty with the same path.
  std::filesystem::rename(file, aside, ec);
  if (ec) {
    kLog.warn("Tombstone file {} is unreadable ({}) and could not be moved aside ({}); starting with no tombstones",
              file.string(), problem, ec.message());
  } else {
    kLog.warn("Tombstone file {} is unreadable ({}); kept as {}, starting with no tombstones", file.string(),
              problem, aside.string());
  }
  return TombstoneStore(file, {});
}

bool is_sender_tombstoned(std::string_view sender) {
  return removal_gate().read([&](const RemovalGate& gate) {
    if (!gate.enforce) return false;
    std::optional<std::string> hex;
    if (sender.starts_with(iroh_addr::kScheme)) {
      hex = iroh_hex_of(sender);
    } else if (auto bare = iroh_addr::bare_hex(sender)) {
      hex = iroh_hex_of(std::string(iroh_addr::kScheme) + std::string(*bare));
    }
    return hex && gate.hexes.contains(*hex);
  });
}

// Replaces the enforce flag and the whole hex set in one update, so a reader never sees the new
// flag with the old set.
void refresh_removal_gate(bool enforce, std::set<std::string> iroh_hexes) {
  removal_gate().with([&](RemovalGate& gate) {
    gate.enforce = enforce;
    gate.hexes = std::move(iroh_hexes);
  });
}

void reset_removal_gate_for_test() { removal_gate().reset_for_test(); }

}  // namespace tombstones
}  // namespace quillmet::p2p::v2
