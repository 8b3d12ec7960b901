#pragma once
// The newest received text-or-file item and the newest received image, as small records that
// the HTTP API serves to a phone-side clipboard bridge.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmet::clipboard {

namespace latest_inbound {

struct LatestInbound {
  std::uint64_t seq = 0;
  std::string kind;  // "text", "image" or "file"
  std::uint64_t size = 0;
  std::string from;
  std::optional<std::string> path;
  std::uint64_t arrived_at_ms = 0;
  std::uint64_t sent_at_ms = 0;
  bool operator==(const LatestInbound&) const = default;
};

void record(std::string_view content_type, std::uint64_t size, std::string_view from, std::uint64_t sent_at_ms);
// Keys in alphabetical order.
nlohmann::json to_json(const LatestInbound& r);

std::optional<LatestInbound> latest();
std::optional<LatestInbound> latest_image();

void reset_for_test();

}  // namespace latest_inbound

namespace arrival_offer {

enum class Slot { Latest, LatestImage };
std::string_view as_str(Slot s);
std::expected<Slot, std::string> parse_slot(std::string_view text);

}  // namespace arrival_offer
}  // namespace quillmet::clipboard
