/*
 * Keeps the newest received item in one of two slots, images apart from everything else, and turns
 * a slot's record into JSON. record classifies the content type, stamps a sequence number and an
 * arrival time, and overwrites the matching slot. latest and latest_image read those slots back.
 */
#include "clipboard/latest_inbound.hpp"

#include <atomic>

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "common/global.hpp"
#include "common/text.hpp"
#include "content.hpp"
#include "runtime_defaults.hpp"

namespace quillmet::clipboard {
namespace latest_inbound {
namespace {

Global<std::optional<LatestInbound>>& latest_cell() {
  static Global<std::optional<LatestInbound>> g;
  return g;
}
Global<std::optional<LatestInbound>>& image_cell() {
  static Global<std::optional<LatestInbound>> g;
  return g;
}
std::atomic<std::uint64_t> g_seq{0};

// Example: "file/photo.JPG" takes the text after the last dot, "JPG", and becomes "image" when
// image_mime_for_extension accepts it. "file/README" has no dot, so the whole name is tried. Any
// other type that is neither "text" nor "image/..." counts as "file".
std::string kind_of(std::string_view ct) {
  if (ct == "text") return "text";
  if (ct.starts_with("image/")) return "image";
  if (ct.starts_with("file/")) {
    auto name = ct.substr(5);
    auto dot = name.rfind('.');
    auto ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
    return ContentType::image_mime_for_extension(ext) ? "image" : "file";
  }
  return "file";
}

}  // namespace

void record(std::string_view content_type, std::uint64_t size, std::string_view from, std::uint64_t sent_at_ms) {
  LatestInbound r;
  r.kind = kind_of(content_type);
  auto sender = text::trim(from);
  // A blank or whitespace-only sender is stored as "unknown".
  r.from = sender.empty() ? "unknown" : std::string(sender);
  r.size = size;
  // fetch_add returns the old count, so the first record gets seq 1.
  r.seq = g_seq.fetch_add(1) + 1;
  r.arrived_at_ms = runtime_defaults::now_unix_ms();
  r.sent_at_ms = sent_at_ms;
  (r.kind == "image" ? image_cell() : latest_cell()).set(std::move(r));
}

// record never sets path, so records made there are written with "path": null.
nlohmann::json to_json(const LatestInbound& r) {
  // nlohmann::json keeps object keys sorted, which is the order readers expect.
  return nlohmann::json{{"seq", r.seq},   {"kind", r.kind},
                        {"size", r.size}, {"from", r.from},
                        {"path", r.path ? nlohmann::json(*r.path) : nlohmann::json(nullptr)},
                        {"arrived_at_ms", r.arrived_at_ms}, {"sent_at_ms", r.sent_at_ms}};
}

std::optional<LatestInbound> latest() { return latest_cell().get(); }
std::optional<LatestInbound> latest_image() { return image_cell().get(); }

void reset_for_test() {
  latest_cell().reset_for_test();
  image_cell().reset_for_test();
}

}  // namespace latest_inbound

namespace arrival_offer {

std::string_view as_str(Slot s) { return s == Slot::Latest ? "latest" : "latest_image"; }

std::expected<Slot, std::string> parse_slot(std::string_view t) {
  // Surrounding whitespace is trimmed first, so " latest\n" parses, and the error quotes the
  // trimmed text.
  auto v = text::trim(t);
  if (v == "latest") return Slot::Latest;
  if (v == "latest_image") return Slot::LatestImage;
  return std::unexpected(
      fmt::format("unknown slot {}; expected \"latest\" or \"latest_image\"", debug_text::quote(v)));
}

}  // namespace arrival_offer
}  // namespace quillmet::clipboard
