#pragma once
// The share URI "quillmet://node/<node id>?name=..&addresses=..&password=true&exp=..&sig=..":
// how a user hands this machine's identity to another by copy and paste. It lives 30 minutes
// and is signed with a random per-installation key ("hmac_secret") that never leaves the
// machine, so the receiving side checks the expiry only.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "p2p/v2/pex.hpp"

namespace quillmet::p2p::v2 {

enum class UriParseErrorKind { Malformed, Expired };
// Malformed: the text is not a share URI (the message says why). Expired: "URI expired".
using UriParseError = Error<UriParseErrorKind>;

// A node id that cannot be read: its text is "invalid URI mesh node_id: {}".
struct UriNodeIdParseError {
  std::string node_id;
  std::string text() const { return fmt::format("invalid URI mesh node_id: {}", node_id); }
  bool operator==(const UriNodeIdParseError&) const = default;
};

inline constexpr std::uint64_t kUriTtlSecs = 1800;
inline constexpr std::size_t kHmacSecretLen = 32;
using HmacSecret = std::array<std::uint8_t, kHmacSecretLen>;

struct QuillMetUri {
  std::string node_id;  // lower-case hex without leading zeros as the issuer writes it
  std::string name;
  std::vector<std::string> addresses;
  std::optional<std::uint64_t> exp;  // Unix seconds
  std::optional<std::string> sig;    // 16 lower-case hex digits
  bool password = false;

  // Signed with the installation key, expiring 1800 s from now.
  static QuillMetUri new_node_with_ttl(std::string node_id, std::string name, std::vector<std::string> addresses);
  // Parses a URI from a user or another machine and checks its expiry (not its signature).
  static Result<QuillMetUri, UriParseErrorKind> parse_remote(std::string_view text);

  // Signs with the installation key.
  void sign();
  void sign_with(const HmacSecret& key);
  // The signature over node id, expiry and addresses (name and password are not covered).
  std::string signature_with(const HmacSecret& key) const;

  std::string to_string() const;
  // Seconds left: none without an expiry, 0 once past.
  std::optional<std::uint64_t> remaining_ttl() const;
  std::expected<std::pair<GossipPeerInfo, bool>, UriNodeIdParseError> to_peer_info() const;

  bool operator==(const QuillMetUri&) const = default;
};

namespace uri {

std::string url_encode(std::string_view s);
std::string url_decode(std::string_view s);
// Unix seconds now (0 before 1970).
std::uint64_t current_timestamp();

// "<user configuration directory>/quillmet/hmac_secret", independent of QUILLMET_CONFIG_DIR;
// none when there is no user configuration directory.
std::optional<std::filesystem::path> hmac_secret_path();
// Reads a 32-byte key from `path`, else makes a new one and stores it (mode 0600).
HmacSecret load_or_create_hmac_secret(const std::optional<std::filesystem::path>& path);
// The installation key of this process, created once on first use.
const HmacSecret& hmac_secret();

}  // namespace uri
}  // namespace quillmet::p2p::v2

template <>
struct fmt::formatter<quillmet::p2p::v2::QuillMetUri> : fmt::formatter<std::string> {
  auto format(const quillmet::p2p::v2::QuillMetUri& u, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(u.to_string(), ctx);
  }
};
