#pragma once
// Relay URLs in one parsed form and one text key, so that every written form of a relay
// ("wss://" or "https://", upper-case host, default port, with or without "/") is one relay.

#include <expected>
#include <string>
#include <string_view>

namespace quillmet::p2p::v2::relay {

class RelayConfig {
 public:
  // "wss://" and "ws://" are read as "https://" and "http://". The error is the parser's message.
  static std::expected<RelayConfig, std::string> parse(std::string_view text);
  // The normalised text of the trimmed input when it parses, else the trimmed input.
  static std::string canonical_key(std::string_view text);

  // Normalised: scheme and host lower case, default port dropped, an empty path written "/".
  const std::string& url() const { return url_; }

 private:
  explicit RelayConfig(std::string url) : url_(std::move(url)) {}
  std::string url_;
};

enum class RelayType { Direct, PeerRelay, CentralRelay, PublicRelay, HubWsRelay };

std::string_view display(RelayType t);

}  // namespace quillmet::p2p::v2::relay
