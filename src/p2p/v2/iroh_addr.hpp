#pragma once
// Endpoint address texts: "iroh://<endpoint>" with an optional query holding the peer's home
// relay ("relay=", percent-encoded) and its direct socket addresses ("addrs=", a
// percent-encoded comma list). These texts are stored and exchanged with peers, so the
// canonical form and the encoding are fixed byte for byte. Nothing here fails or does I/O.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/socket_addr.hpp"

namespace quillmet::p2p::v2::iroh_addr {

inline constexpr std::string_view kScheme = "iroh://";

// Every byte other than A-Z, a-z, 0-9, "-", ".", "_" and "~" becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view s);
// "%" and two hex digits (either case) become that byte; anything else is copied. Nothing
// when the decoded bytes are not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view s);

// The endpoint hex of a bare hex or an "iroh://" text: at least 16 characters of 0-9 a-f.
std::optional<std::string_view> bare_hex(std::string_view addr);
// Whether `key` refers to `addr`: equal texts, or the key contains the address's hex.
bool hex_prefix_matches(std::string_view key, std::string_view addr);
// Normal form "iroh://<ep>?relay=<r>&addrs=<sorted set>"; other texts unchanged; nothing for
// an empty endpoint part.
std::optional<std::string> canonicalize(std::string_view addr);
// The direct addresses of every "addrs=" parameter of a query, repeats dropped, first order.
std::vector<net::SocketAddr> parse_addrs_params(std::string_view query);
// The first "relay=" value, percent-decoded (empty when it does not decode).
std::optional<std::string> extract_relay_url(std::string_view addr);
std::vector<std::string> extract_direct_addrs(std::string_view addr);
// The most useful canonical endpoint address text among `others` then `primary`.
std::optional<std::string> best_addr(const std::optional<std::string>& primary,
                                     const std::vector<std::string>& others);

}  // namespace quillmet::p2p::v2::iroh_addr
