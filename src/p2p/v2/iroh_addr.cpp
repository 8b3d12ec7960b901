/*
 * Parses, normalizes and ranks endpoint address texts. for_each_param splits query parameters on
 * "&". addrs= values are percent-decoded and split on commas into socket addresses, and
 * canonicalize rebuilds a text with one relay= and one sorted, encoded addrs= parameter. best_addr
 * canonicalizes and scores each iroh candidate, and the extract functions read only the first
 * query of a text.
 */
#include "p2p/v2/iroh_addr.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "content.hpp"

namespace quillmet::p2p::v2::iroh_addr {
namespace {

constexpr std::string_view kRelay = "relay=";
constexpr std::string_view kAddrs = "addrs=";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls f for each "&"-separated piece, empty ones included: "" gives one empty piece, and "a&&b"
// gives "a", "" and "b".
template <class F>
void for_each_param(std::string_view query, F&& f) {
  while (true) {
    auto amp = query.find('&');
    f(query.substr(0, amp));
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

// The query of the first "?" up to the next "?"; nothing without a "?".
std::optional<std::string_view> first_query(std::string_view addr) {
  auto q = addr.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto rest = addr.substr(q + 1);
  return rest.substr(0, rest.find('?'));
}

std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  // Matches do not overlap, because the search resumes after each match.
  for (auto pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + needle.size()))
    ++n;
  return n;
}

}  // namespace

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // For example, a space becomes "%20" and ":" becomes "%3A", while letters, digits and "-._~"
    // pass through.
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" not followed by two hex digits is copied as is, so "%zz" stays "%zz".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  // Validity is judged on the decoded bytes, so "%FF" alone yields nothing.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string_view> bare_hex(std::string_view addr) {
  if (addr.starts_with(kScheme)) addr.remove_prefix(kScheme.size());
  addr = addr.substr(0, addr.find('?'));
  // Upper-case hex is rejected, as is anything shorter than 16 characters once the scheme and
  // query are removed.
  if (addr.size() < 16) return std::nullopt;
  for (char c : addr)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return addr;
}

bool hex_prefix_matches(std::string_view key, std::string_view addr) {
  if (key == addr) return true;
  auto hex = bare_hex(addr);
  // This is a containment test, not a prefix test: the hex may appear anywhere in key.
  return hex && key.find(*hex) != std::string_view::npos;
}

std::vector<net::SocketAddr> parse_addrs_params(std::string_view query) {
  std::vector<net::SocketAddr> out;
  // A set beside the list keeps long lists from peers from costing quadratic time.
  std::set<net::SocketAddr> seen;
  for_each_param(query, [&](std::string_view param) {
    if (!param.starts_with(kAddrs)) return;
    // A value that does not decode counts as empty text. Entries that fail to parse as socket
    // addresses are skipped, and the rest are kept in first-seen order.
    auto decoded = percent_decode(param.substr(kAddrs.size())).value_or(std::string());
    std::string_view rest = decoded;
    while (true) {
      auto comma = rest.find(',');
      if (auto sa = net::parse_socket_addr(rest.substr(0, comma))) {
        if (seen.insert(*sa).second) out.push_back(*sa);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  });
  return out;
}

std::optional<std::string> canonicalize(std::string_view addr) {
  if (!addr.starts_with(kScheme)) return std::string(addr);
  auto rest = addr.substr(kScheme.size());
  auto q = rest.find('?');
  if (q == std::string_view::npos) {
    if (rest.empty()) return std::nullopt;
    return std::string(addr);
  }
  auto endpoint = rest.substr(0, q);
  auto query = rest.substr(q + 1);
  if (endpoint.empty()) return std::nullopt;

  std::optional<std::string_view> relay;
  for_each_param(query, [&](std::string_view param) {
    // When relay= repeats, the last one wins; its value is kept as written, neither decoded nor
    // re-encoded.
    if (param.starts_with(kRelay)) relay = param.substr(kRelay.size());
  });
  auto list = parse_addrs_params(query);
  // All addrs= parameters merge into one set in SocketAddr order, so the output does not depend on
  // the order of the parameters or addresses.
  std::set<net::SocketAddr> sorted(list.begin(), list.end());

  std::vector<std::string> params;
  if (relay) params.push_back(std::string(kRelay) + std::string(*relay));
  if (!sorted.empty()) {
    std::string joined;
    for (const auto& sa : sorted) {
      if (!joined.empty()) joined.push_back(',');
      joined += sa.to_string();
    }
    params.push_back(std::string(kAddrs) + percent_encode(joined));
  }
  std::string out = std::string(kScheme) + std::string(endpoint);
  for (std::size_t i = 0; i < params.size(); ++i) {
    out.push_back(i == 0 ? '?' : '&');
    out += params[i];
  }
  return out;
}

std::optional<std::string> extract_relay_url(std::string_view addr) {
  auto query = first_query(addr);
  if (!query) return std::nullopt;
  std::optional<std::string> found;
  for_each_param(*query, [&](std::string_view param) {
    if (found || !param.starts_with(kRelay)) return;
    // Unlike canonicalize, which keeps the last relay=, this takes the first.
    found = percent_decode(param.substr(kRelay.size())).value_or(std::string());
  });
  return found;
}

std::vector<std::string> extract_direct_addrs(std::string_view addr) {
  std::vector<std::string> out;
  auto query = first_query(addr);
  if (!query) return out;
  for (const auto& sa : parse_addrs_params(*query)) out.push_back(sa.to_string());
  return out;
}

std::optional<std::string> best_addr(const std::optional<std::string>& primary,
                                     const std::vector<std::string>& others) {
  std::vector<std::string_view> candidates(others.begin(), others.end());
  // primary is tried last, so with the ">=" below it wins ties against others.
  if (primary) candidates.push_back(*primary);

  std::optional<std::string> best;
  // The zero score is never compared, since the first accepted candidate replaces it.
  std::tuple<bool, std::size_t, long long> best_score{};
  for (auto c : candidates) {
    if (!c.starts_with(kScheme)) continue;
    auto canon = canonicalize(c);
    if (!canon) continue;
    // In canonical form N addresses give N-1 "%2C" separators, plus one for the addrs= parameter,
    // which makes N. Scores compare in order: having a relay beats any number of direct addresses,
    // more addresses beat fewer, and then shorter text wins. A relayed text with 1 address
    // therefore beats an unrelayed one with 5.
    std::size_t direct = count_of(*canon, "%2C") + count_of(*canon, "%2c") +
                         (canon->find(kAddrs) != std::string::npos ? 1 : 0);
    // Shorter wins, so the length enters negated.
    std::tuple<bool, std::size_t, long long> score{canon->find(kRelay) != std::string::npos, direct,
                                                   -static_cast<long long>(canon->size())};
    // ">=": a later candidate wins a tie.
    if (!best || score >= best_score) {
      best = std::move(*canon);
      best_score = score;
    }
  }
  return best;
}

}  // namespace quillmet::p2p::v2::iroh_addr
