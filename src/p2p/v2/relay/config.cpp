/*
 * Turns relay URL text into one normalised string. The ws and wss prefixes become http and https,
 * stray controls are stripped and a scheme is required. Boost.URL parses the rest, and the URL is
 * rebuilt with the scheme lower case, special-scheme hosts lower case, default ports dropped and
 * an empty special path written "/". canonical_key falls back to the trimmed text when parsing
 * fails, and display gives each relay type its log name.
 */
#include "p2p/v2/relay/config.hpp"

#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/socket_addr.hpp"
#include "common/text.hpp"

namespace quillmet::p2p::v2::relay {
namespace {

// Only schemes with a default port count as special; -1 marks every other scheme, and special()
// tests for it by sign.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool special(std::string_view scheme) { return default_port(scheme) >= 0; }

// A scheme is a letter followed by letters, digits, "+", "-" or ".", then ":".
bool has_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

std::expected<RelayConfig, std::string> RelayConfig::parse(std::string_view text) {
  std::string s;
  if (text.starts_with("wss://")) {
    s = "https://" + std::string(text.substr(6));
  } else if (text.starts_with("ws://")) {
    s = "http://" + std::string(text.substr(5));
  } else {
    s = std::string(text);
  }
  // As URL parsers do: surrounding controls and spaces go, tabs and line breaks vanish.
  std::erase_if(s, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!s.empty() && is_c0_or_space(s.back())) s.pop_back();
  std::size_t lead = 0;
  while (lead < s.size() && is_c0_or_space(s[lead])) ++lead;
  s.erase(0, lead);
  if (!has_scheme(s)) return std::unexpected(std::string("relative URL without a base"));
  auto parsed = boost::urls::parse_uri(s);
  if (!parsed) {
    auto colon = s.find(':');
    auto after = std::string_view(s).substr(colon + 1);
    if (special(text::ascii_lower(std::string_view(s).substr(0, colon))) && (after == "//" || after.starts_with("///")))
      return std::unexpected(std::string("empty host"));
    return std::unexpected(parsed.error().message());
  }
  auto u = *parsed;
  std::string scheme = text::ascii_lower(u.scheme());
  std::string path(u.encoded_path());
  std::string out = scheme + ":";
  if (u.has_authority()) {
    out += "//";
    if (u.has_userinfo()) out += std::string(u.encoded_userinfo()) + "@";
    std::string host(u.encoded_host());
    if (special(scheme)) {
      if (host.empty()) return std::unexpected(std::string("empty host"));
      host = text::ascii_lower(host);
    }
    // After an authority the path starts with "/"; anything else was a malformed port
    // ("host:12a", "host:a:b") that the grammar read as a path.
    if (!path.empty() && path.front() != '/') return std::unexpected(std::string("invalid port number"));
    out += host;
    if (u.has_port() && !u.port().empty()) {
      auto port = net::parse_port(u.port());
      if (!port) return std::unexpected(std::string("invalid port number"));
      if (static_cast<int>(*port) != default_port(scheme)) out += ":" + std::to_string(*port);
    }
  } else if (special(scheme)) {
    // A special scheme without "//", such as "https:relay", has no authority and so no host.
    return std::unexpected(std::string("empty host"));
  }
  // Non-special schemes keep an empty path, so "foo:" stays "foo:".
  if (path.empty() && special(scheme)) path = "/";
  out += path;
  if (u.has_query()) out += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) out += "#" + std::string(u.encoded_fragment());
  return RelayConfig(std::move(out));
}

std::string RelayConfig::canonical_key(std::string_view text) {
  auto trimmed = text::trim(text);
  // Trimming first lets the fallback key match across surrounding white space even for text that
  // does not parse.
  if (auto cfg = parse(trimmed)) return cfg->url();
  return std::string(trimmed);
}

std::string_view display(RelayType t) {
  switch (t) {
    case RelayType::Direct: return "direct";
    case RelayType::PeerRelay: return "peer-relay";
    case RelayType::CentralRelay: return "central-relay";
    case RelayType::PublicRelay: return "n0-relay";
    case RelayType::HubWsRelay: return "hub-ws-relay";
  }
  // Reached only for a value outside the enumerators.
  return "direct";
}

}  // namespace quillmet::p2p::v2::relay
