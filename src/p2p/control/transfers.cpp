/*
 * Keeps the process-wide list of transfer records, newest first, and builds the merged history
 * view from it. begin_transfer inserts at the front and update_transfer_progress refreshes the
 * bytes, chunks and speed of the open record. complete_transfer or fail_transfer closes the record
 * through finish, which snapshots the finished records and writes them to transfers.toml through
 * the TransferCodec store. Each snapshot gets a rising number in the same locked step, and the
 * writer skips any snapshot older than the one already on disk. get_history joins the records with
 * activity events, drops events whose id already has a row, and sorts the result newest first.
 */
#include "p2p/control/transfers.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/global.hpp"
#include "logging/log.hpp"
#include "p2p/control/activity.hpp"
#include "p2p/v2/iroh_addr.hpp"
#include "runtime_defaults.hpp"

namespace quillmet::p2p::control::transfers {
namespace {

constexpr logging::Target kLog{"quillmet::p2p::control::transfers"};

using quillmet::settings::toml_list::FieldReader;
using quillmet::settings::toml_list::TableWriter;

// The in-memory list, with the newest record at index 0; the code here reaches it through
// transfer_list().
struct TransferList {
  std::vector<TransferInfo> records;
  // Numbers the copies taken for saving, so that an older copy never replaces a newer one.
  std::uint64_t copies = 0;
};

Global<TransferList>& transfer_list() {
  static Global<TransferList> g;
  return g;
}

// Serializes writes of "transfers.toml"; taken after the list lock is released.
struct Writer {
  std::mutex lock;
  std::uint64_t written = 0;  // number of the newest copy on disk
};

Writer& writer() {
  static Writer w;
  return w;
}

// Caps at the u32 maximum instead of wrapping, so a chunk count derived from a very large byte
// total stays at 4294967295.
std::uint32_t saturate_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(v);
}

// Reads an optional integer key as u32. An absent key gives 0. A value above the u32 maximum, such
// as 4294967296, records a reader failure and gives 0, and parse then turns that failure into an
// error.
std::uint32_t opt_u32(FieldReader& r, std::string_view key, const toml::node* n) {
  auto v = r.opt_u64(key, n);
  if (!v) return 0;
  if (*v > std::numeric_limits<std::uint32_t>::max()) {
    r.fail(fmt::format("invalid value for key `{}`: integer `{}`, expected u32", key, *v));
    return 0;
  }
  return static_cast<std::uint32_t>(*v);
}

// Only an in-progress record counts, so progress, completion and discard calls on an id that
// already finished, or never began, change no record.
TransferInfo* open_record(std::vector<TransferInfo>& list, std::uint64_t id) {
  for (auto& t : list) {
    if (t.id == id && t.status == "in_progress") return &t;
  }
  return nullptr;
}

// Closes the open record with this id and saves the finished records. Completion sets
// transferred_bytes to total_bytes, while failure keeps the partial count and stores the error
// text. The snapshot and its number are taken in one locked step, so the numbers follow list
// order. The disk write then runs under the writer lock alone, so list users do not wait on file
// I/O. A snapshot is still taken and written when no open record matched.
void finish(std::uint64_t id, std::string_view status, std::optional<std::string_view> error) {
  std::uint64_t now = runtime_defaults::now_unix_secs();
  auto [snapshot, number] = transfer_list().with([&](TransferList& list) {
    if (TransferInfo* t = open_record(list.records, id)) {
      t->status = std::string(status);
      t->completed_at = now;
      if (error) t->error_message = std::string(*error);
      else t->transferred_bytes = t->total_bytes;
    }
    return std::pair{finished_transfers_snapshot(list.records), ++list.copies};
  });
  Writer& w = writer();
  std::lock_guard lock(w.lock);
  // A later completion already wrote a newer list.
  if (number < w.written) return;
  // Example: finishes A and B take numbers 7 and 8. If B writes first, written becomes 8 and A's
  // older copy is dropped.
  persist_finished_transfers_to_disk(snapshot);
  w.written = number;
}

// The first `count` characters of valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A byte of the form 10xxxxxx continues a character, and any other byte starts one. Example:
    // for "héllo" with count 2, the start byte of "l" at index 3 is the third start, so "hé"
    // (three bytes) is returned.
    bool starts_char = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    if (starts_char && chars++ == count) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

// Activity event types that describe content moved to or from a peer; other event types stay out
// of the history.
bool is_history_event(std::string_view type) {
  return type == "sync_received" || type == "sync_sent" || type == "file_received" || type == "file_sent";
}

}  // namespace

// Reads one array element of transfers.toml. Required keys go through the u64 and text readers,
// and optional keys may be missing. Missing chunk counts and speed default to 0. Every field is
// read before the single failure check, so the error comes from the reader's accumulated state.
// The speed-sample fields are not read and start at 0.
std::expected<TransferInfo, std::string> TransferCodec::parse(const toml::node& element) {
  const toml::table* tbl = element.as_table();
  if (!tbl) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct TransferInfo",
                                       quillmet::settings::toml_list::type_name(element)));
  }
  FieldReader r;
  TransferInfo t;
  t.id = r.u64("id", tbl->get("id"));
  t.direction = r.text("direction", tbl->get("direction"));
  t.peer_name = r.text("peer_name", tbl->get("peer_name"));
  t.peer_addr = r.text("peer_addr", tbl->get("peer_addr"));
  t.content_type = r.text("content_type", tbl->get("content_type"));
  t.total_bytes = r.u64("total_bytes", tbl->get("total_bytes"));
  t.transferred_bytes = r.u64("transferred_bytes", tbl->get("transferred_bytes"));
  t.status = r.text("status", tbl->get("status"));
  t.started_at = r.u64("started_at", tbl->get("started_at"));
  t.completed_at = r.opt_u64("completed_at", tbl->get("completed_at"));
  t.file_path = r.opt_text("file_path", tbl->get("file_path"));
  t.error_message = r.opt_text("error_message", tbl->get("error_message"));
  t.chunks_sent = opt_u32(r, "chunks_sent", tbl->get("chunks_sent"));
  t.chunks_total = opt_u32(r, "chunks_total", tbl->get("chunks_total"));
  t.speed_bytes_per_sec = r.opt_u64("speed_bytes_per_sec", tbl->get("speed_bytes_per_sec")).value_or(0);
  if (r.failed()) return std::unexpected(r.error());
  return t;
}

// Writes the keys in the same order that parse reads them. Absent optionals are left out, while
// chunk counts and speed are always written, even when they are 0.
void TransferCodec::write(const TransferInfo& t, TableWriter& out) {
  out.u64("id", t.id);
  out.text("direction", t.direction);
  out.text("peer_name", t.peer_name);
  out.text("peer_addr", t.peer_addr);
  out.text("content_type", t.content_type);
  out.u64("total_bytes", t.total_bytes);
  out.u64("transferred_bytes", t.transferred_bytes);
  out.text("status", t.status);
  out.u64("started_at", t.started_at);
  if (t.completed_at) out.u64("completed_at", *t.completed_at);
  if (t.file_path) out.text("file_path", *t.file_path);
  if (t.error_message) out.text("error_message", *t.error_message);
  out.u64("chunks_sent", t.chunks_sent);
  out.u64("chunks_total", t.chunks_total);
  out.u64("speed_bytes_per_sec", t.speed_bytes_per_sec);
}

// Example: 65536 bytes is one chunk, 65537 bytes is two, and 0 bytes is 0 chunks.
std::uint32_t chunks_for(std::uint64_t bytes) {
  return saturate_u32(bytes / kChunkBytes + (bytes % kChunkBytes != 0 ? 1 : 0));
}

// Inserting at the front keeps index 0 as the newest record, and the trim that follows may drop
// the oldest records at the tail. Ids are not checked for duplicates, so open_record finds the
// newest open record with a given id.
void begin_transfer(TransferInfo info) {
  transfer_list().with([&](TransferList& list) {
    list.records.insert(list.records.begin(), std::move(info));
    evict_old_transfers(list.records);
  });
}

void update_transfer_progress(std::uint64_t id, std::uint64_t bytes_done) {
  std::uint64_t now_ms = runtime_defaults::now_unix_ms();
  transfer_list().with([&](TransferList& list) {
    TransferInfo* t = open_record(list.records, id);
    if (!t) return;
    std::uint64_t elapsed = now_ms > t->last_sample_ms ? now_ms - t->last_sample_ms : 0;
    // Speed is resampled only after more than 100 ms since the last sample; between samples only
    // bytes and chunks change. A clock step backwards gives an elapsed time of 0, which skips the
    // sample. A byte count lower than the last sample counts as 0 bytes moved.
    if (elapsed > kSpeedSampleMinMs) {
      std::uint64_t moved = bytes_done > t->last_sample_bytes ? bytes_done - t->last_sample_bytes : 0;
      // Widened so that a huge jump cannot overflow before the division.
      auto speed = static_cast<unsigned __int128>(moved) * 1000 / elapsed;
      // Example: 131072 bytes moved over 250 ms gives 131072 * 1000 / 250 = 524288 bytes per
      // second.
      t->speed_bytes_per_sec = speed > std::numeric_limits<std::uint64_t>::max()
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : static_cast<std::uint64_t>(speed);
      t->last_sample_ms = now_ms;
      t->last_sample_bytes = bytes_done;
    }
    t->transferred_bytes = bytes_done;
    // chunks_sent rounds down, unlike chunks_for, so 65537 bytes done counts as 1 chunk sent.
    t->chunks_sent = saturate_u32(bytes_done / kChunkBytes);
  });
}

void complete_transfer(std::uint64_t id) { finish(id, "complete", std::nullopt); }

void fail_transfer(std::uint64_t id, std::string_view error) { finish(id, "failed", error); }

// Removes an open record without marking it finished and without writing to disk. Finished records
// with this id stay.
void discard_transfer(std::uint64_t id) {
  transfer_list().with([&](TransferList& list) {
    std::erase_if(list.records, [&](const TransferInfo& t) { return t.id == id && t.status == "in_progress"; });
  });
}

// Evicts before copying, so the returned copy holds no record past its age limit or beyond the
// 50-record cap.
std::vector<TransferInfo> get_transfers() {
  return transfer_list().with([](TransferList& list) {
    evict_old_transfers(list.records);
    return list.records;
  });
}

// Finished records are dropped once 3600 s have passed since completion. Open records and records
// without completed_at are kept whatever their age. A completion time in the future counts as age
// 0. The list is then cut to 50 entries from the tail, which holds the oldest records, open ones
// included.
void evict_old_transfers(std::vector<TransferInfo>& list) {
  std::uint64_t now = runtime_defaults::now_unix_secs();
  std::erase_if(list, [&](const TransferInfo& t) {
    if (t.status == "in_progress" || !t.completed_at) return false;
    std::uint64_t age = now > *t.completed_at ? now - *t.completed_at : 0;
    return age >= kFinishedMaxAgeSecs;
  });
  if (list.size() >= kMaxTransfers) list.resize(kMaxTransfers);
}

// Takes complete and failed records only, so open records never reach the file.
std::vector<TransferInfo> finished_transfers_snapshot(const std::vector<TransferInfo>& list) {
  std::vector<TransferInfo> out;
  for (const auto& t : list) {
    if (t.status == "complete" || t.status == "failed") out.push_back(t);
  }
  return out;
}

// Failure to open the store is silent. A failed save is only logged and leaves the in-memory list
// unchanged.
void persist_finished_transfers_to_disk(const std::vector<TransferInfo>& records) {
  auto store = quillmet::settings::TransferStore::open();
  if (!store) return;
  if (auto saved = store->save(records); !saved) {
    kLog.warn("Failed to persist transfers to disk: {}", saved.error().text());
  }
}

// Replaces the whole in-memory list with the saved records, but only when the file loaded and held
// at least one record; anything already in the list is lost.
void init_transfers_from_disk() {
  auto store = quillmet::settings::TransferStore::open();
  if (!store) return;
  auto loaded = store->load();
  if (!loaded) {
    kLog.warn("Failed to load transfers from disk: {}", loaded.error().text());
    return;
  }
  if (loaded->empty()) return;
  std::size_t count = loaded->size();
  transfer_list().with([&](TransferList& list) { list.records = std::move(*loaded); });
  kLog.info("Restored {} transfers from disk", count);
}

// Exact address matches are tried over all peers first, so an exact match on a later peer wins
// over a prefix match on an earlier one. The prefix pass checks each peer's main address and then
// its other addresses. With no match, the address itself serves as the name.
std::string resolve_peer_name_for_transfer(const std::vector<v2::daemon::FullPeerInfo>& peers,
                                           std::string_view peer_addr) {
  for (const auto& p : peers) {
    if (p.address == peer_addr) return p.name;
  }
  for (const auto& p : peers) {
    if (v2::iroh_addr::hex_prefix_matches(p.address, peer_addr)) return p.name;
    for (const auto& other : p.addresses) {
      if (v2::iroh_addr::hex_prefix_matches(other, peer_addr)) return p.name;
    }
  }
  return std::string(peer_addr);
}

// Example: "image/png" gives "image", "file/report.pdf" gives "file", and "text" or any other type
// gives "text".
std::string_view content_type_to_entry_type(std::string_view content_type) {
  if (content_type.starts_with("image")) return "image";
  if (content_type.starts_with("file/")) return "file";
  return "text";
}

// Returns the index of the group that a singular or plural name belongs to: file 0, image 1, text
// 2.
std::optional<std::size_t> group_index(std::string_view text) {
  static constexpr std::string_view kGroups[][2] = {{"file", "files"}, {"image", "images"}, {"text", "texts"}};
  for (std::size_t i = 0; i < std::size(kGroups); ++i) {
    if (text == kGroups[i][0] || text == kGroups[i][1]) return i;
  }
  return std::nullopt;
}

// No filter, or "all", matches everything. One trailing "s" is stripped, so the filter "images"
// becomes "image", group 1, and matches entry type "image". A filter outside the three groups is
// compared literally after the strip.
bool matches_history_filter(std::optional<std::string_view> filter, std::string_view entry_type) {
  if (!filter || *filter == "all") return true;
  std::string_view f = *filter;
  if (f.ends_with('s')) f.remove_suffix(1);
  auto fg = group_index(f);
  auto eg = group_index(entry_type);
  if (fg && eg) return *fg == *eg;
  return f == entry_type;
}

// Rows come from transfer records first and activity events second, so a transfer row wins over an
// event with the same id. Status "complete" is shown as "completed", and progress fields are
// filled only for open records. A limit of 0 returns no rows.
std::vector<HistoryEntry> get_history(std::optional<std::string_view> filter, std::size_t limit) {
  std::vector<HistoryEntry> rows = transfer_list().read([&](const TransferList& list) {
    std::vector<HistoryEntry> out;
    for (const auto& t : list.records) {
      std::string_view type = content_type_to_entry_type(t.content_type);
      if (!matches_history_filter(filter, type)) continue;
      bool open = t.status == "in_progress";
      HistoryEntry h;
      h.id = t.id;
      h.entry_type = std::string(type);
      std::string_view name = t.content_type;
      // A file transfer is named after its file, so "file/report.pdf" becomes "report.pdf"; other
      // rows use the content type itself.
      if (name.starts_with("file/")) name.remove_prefix(5);
      h.name = std::string(name);
      h.size_bytes = t.total_bytes;
      h.peer_name = t.peer_name;
      h.direction = t.direction;
      h.status = t.status == "complete" ? "completed" : t.status;
      h.timestamp = t.started_at;
      h.file_path = t.file_path;
      h.content_type = t.content_type;
      if (open) {
        h.transferred_bytes = t.transferred_bytes;
        h.total_bytes = t.total_bytes;
        h.chunks_sent = t.chunks_sent;
        h.chunks_total = t.chunks_total;
        h.speed_bytes_per_sec = t.speed_bytes_per_sec;
      }
      h.error_message = t.error_message;
      h.completed_at = t.completed_at;
      out.push_back(std::move(h));
    }
    return out;
  });

  for (const auto& e : activity::get_activity_events()) {
    if (!is_history_event(e.event_type)) continue;
    // Events without a content type are treated as text.
    std::string content_type = e.content_type.value_or("text");
    std::string_view type = content_type_to_entry_type(content_type);
    if (!matches_history_filter(filter, type)) continue;
    // A row with this id already tells this story.
    bool seen = std::any_of(rows.begin(), rows.end(), [&](const HistoryEntry& h) { return h.id == e.id; });
    // The check also covers events added earlier in this loop, so repeated event ids give one row.
    if (seen) continue;
    HistoryEntry h;
    h.id = e.id;
    h.entry_type = std::string(type);
    h.name = first_chars(e.description, 100);
    h.size_bytes = e.size_bytes.value_or(0);
    h.peer_name = e.peer_name;
    // Only the two sent types give "sent", and the received types give "received". Event rows are
    // always "completed", with a completion time equal to their timestamp.
    h.direction = (e.event_type == "sync_sent" || e.event_type == "file_sent") ? "sent" : "received";
    h.status = "completed";
    h.timestamp = e.timestamp;
    h.file_path = e.file_path;
    h.content_type = std::move(content_type);
    h.error_message = e.error_message;
    h.completed_at = e.timestamp;
    rows.push_back(std::move(h));
  }

  // Newest first; equal timestamps keep their order (std::stable_sort warns on this toolchain).
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Ties are broken by original index, which keeps transfer rows ahead of event rows with the same
  // second and keeps list order among equals.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (rows[a].timestamp != rows[b].timestamp) return rows[a].timestamp > rows[b].timestamp;
    return a < b;
  });
  std::vector<HistoryEntry> sorted;
  sorted.reserve(std::min(limit, order.size()));
  // Takes at most limit rows from the front of the order, moving them out of rows.
  for (std::size_t i = 0; i < order.size() && sorted.size() < limit; ++i) sorted.push_back(std::move(rows[order[i]]));
  return sorted;
}

// Each optional key appears only when its field is set, so event rows and finished transfers carry
// no progress keys.
nlohmann::ordered_json to_json(const HistoryEntry& h) {
  nlohmann::ordered_json j;
  j["id"] = h.id;
  j["entry_type"] = h.entry_type;
  j["name"] = h.name;
  j["size_bytes"] = h.size_bytes;
  j["peer_name"] = h.peer_name;
  j["direction"] = h.direction;
  j["status"] = h.status;
  j["timestamp"] = h.timestamp;
  if (h.file_path) j["file_path"] = *h.file_path;
  j["content_type"] = h.content_type;
  if (h.transferred_bytes) j["transferred_bytes"] = *h.transferred_bytes;
  if (h.total_bytes) j["total_bytes"] = *h.total_bytes;
  if (h.chunks_sent) j["chunks_sent"] = *h.chunks_sent;
  if (h.chunks_total) j["chunks_total"] = *h.chunks_total;
  if (h.speed_bytes_per_sec) j["speed_bytes_per_sec"] = *h.speed_bytes_per_sec;
  if (h.error_message) j["error_message"] = *h.error_message;
  if (h.completed_at) j["completed_at"] = *h.completed_at;
  return j;
}

// Clears the records only; the copy counter and the writer's number keep their values.
void reset_for_test() {
  transfer_list().with([](TransferList& list) { list.records.clear(); });
}

}  // namespace quillmet::p2p::control::transfers
