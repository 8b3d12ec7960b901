#include "p2p/v2/uri.hpp"

#include <cstdlib>
#include <map>

#include <pwd.h>
#include <unistd.h>

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "content.hpp"
#include "logging/log.hpp"
#include "runtime_defaults.hpp"

namespace quillmet::p2p::v2 {
namespace {

constexpr logging::Target kLog{"quillmet::p2p::v2::uri"};
constexpr std::string_view kPrefix = "quillmet://";
constexpr std::string_view kNodePrefix = "quillmet://node/";

// Places the separator only between parts; an empty vector gives an empty string.
std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Returns -1 for a non-hex character, so callers test for a value of zero or more before using it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal u64 as the issuers' number reader takes it: an optional "+", then digits only.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    // Any sign other than one leading "+" is rejected, so "-1" gives none and a lone "+" gives
    // none through the empty check.
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // v*10+d fits only when v <= (MAX-d)/10. For the 20-digit maximum 18446744073709551615, v is
    // 1844674407370955161 before the last digit: 5 passes the bound and 6 fails it.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Always returns at least one piece: "" gives {""}, "a,,b" gives {"a","","b"} and a trailing
// separator gives a final empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::optional<std::filesystem::path> user_config_dir() {
  // XDG_CONFIG_HOME counts only when it is absolute; otherwise HOME, then the password database
  // entry, supply the base for ".config".
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config";
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit, so a fixed 16384-byte buffer is used instead.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return std::filesystem::path(found->pw_dir) / ".config";
  }
  return std::nullopt;
}

}  // namespace

// Fields are set before sign because the signature covers node_id, exp and addresses.
QuillMetUri QuillMetUri::new_node_with_ttl(std::string node_id, std::string name, std::vector<std::string> addresses) {
  QuillMetUri u;
  u.node_id = std::move(node_id);
  u.name = std::move(name);
  u.addresses = std::move(addresses);
  u.exp = uri::current_timestamp() + kUriTtlSecs;
  u.sign();
  return u;
}

Result<QuillMetUri, UriParseErrorKind> QuillMetUri::parse_remote(std::string_view text) {
  if (!is_valid_utf8(text)) return fail(UriParseErrorKind::Malformed, std::string("not valid UTF-8"));
  if (!text.starts_with(kPrefix)) return fail(UriParseErrorKind::Malformed, "must start with {}", kPrefix);
  auto rest = text.substr(kPrefix.size());
  const auto q = rest.find('?');
  const auto path = rest.substr(0, q);
  const auto parts = split(path, '/');
  if (parts.size() != 2 || parts[0] != "node" || parts[1].empty()) {
    return fail(UriParseErrorKind::Malformed, "expected {}<node id>", kNodePrefix);
  }
  std::map<std::string_view, std::string_view> params;
  if (q != std::string_view::npos) {
    // Pieces without '=' are skipped and a repeated key keeps its last value; only name and
    // addresses are URL-decoded, while exp, sig and password are taken as written.
    for (auto p : split(rest.substr(q + 1), '&')) {
      const auto eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      params.insert_or_assign(p.substr(0, eq), p.substr(eq + 1));
    }
  }
  auto param = [&](std::string_view key) -> std::optional<std::string_view> {
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    return it->second;
  };

  QuillMetUri u;
  u.node_id = std::string(parts[1]);
  // A URI without a name gets "node_" followed by its node id.
  if (auto name = param("name")) u.name = uri::url_decode(*name);
  else u.name = "node_" + u.node_id;
  if (auto addrs = param("addresses")) {
    const auto decoded = uri::url_decode(*addrs);
    // The whole list is decoded first and then split on commas; each piece is trimmed and empty
    // pieces are dropped.
    for (auto piece : split(decoded, ',')) {
      auto trimmed = text::trim(piece);
      if (!trimmed.empty()) u.addresses.emplace_back(trimmed);
    }
  }
  // Only "true" or "1" set the flag; any other value leaves it false.
  if (auto pw = param("password")) u.password = *pw == "true" || *pw == "1";
  // A value that parse_u64 rejects leaves exp empty, and the expiry check below then does not
  // apply.
  if (auto exp = param("exp")) u.exp = parse_u64(*exp);
  if (auto sig = param("sig")) u.sig = std::string(*sig);
  // Expired only when exp is strictly before now; exp equal to now still parses.
  if (u.exp && *u.exp < uri::current_timestamp()) return fail(UriParseErrorKind::Expired, std::string("URI expired"));
  return u;
}

void QuillMetUri::sign() { sign_with(uri::hmac_secret()); }

void QuillMetUri::sign_with(const HmacSecret& key) { sig = signature_with(key); }

std::string QuillMetUri::signature_with(const HmacSecret& key) const {
  // The message is "node:exp:addresses", with exp written as 0 when absent; node "1a", exp 1700
  // and addresses x and y give "1a:1700:x,y". Name and password do not enter it.
  const auto message = fmt::format("{}:{}:{}", node_id, exp.value_or(0), join(addresses, ','));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len) ||
      len < 8) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  std::string out;
  // Keeps the first 8 bytes of the MAC, giving 16 lower-case hex digits.
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", mac[i]);
  return out;
}

std::string QuillMetUri::to_string() const {
  std::vector<std::string> params;
  // name is always written, even when empty; sig is appended without encoding and password only
  // when true.
  params.push_back("name=" + uri::url_encode(name));
  if (!addresses.empty()) params.push_back("addresses=" + uri::url_encode(join(addresses, ',')));
  if (password) params.emplace_back("password=true");
  if (exp) params.push_back(fmt::format("exp={}", *exp));
  if (sig) params.push_back("sig=" + *sig);
  std::string out = std::string(kNodePrefix) + node_id + "?";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) out += '&';
    out += params[i];
  }
  return out;
}

std::optional<std::uint64_t> QuillMetUri::remaining_ttl() const {
  if (!exp) return std::nullopt;
  const auto now = uri::current_timestamp();
  // Returns 0 once expired rather than wrapping the unsigned subtraction.
  return *exp > now ? *exp - now : 0;
}

std::expected<std::pair<GossipPeerInfo, bool>, UriNodeIdParseError> QuillMetUri::to_peer_info() const {
  std::uint64_t id = 0;
  // At most 16 hex digits, so 4 bits per digit always fits in 64 bits; leading zeros and upper
  // case are accepted, and "00ff" reads as 255.
  bool ok = !node_id.empty() && node_id.size() <= 16;
  for (char c : node_id) {
    const int v = hex_value(c);
    if (v < 0) {
      ok = false;
      break;
    }
    id = (id << 4) | static_cast<std::uint64_t>(v);
  }
  // A node id of zero is rejected along with non-hex, empty or overlong text.
  if (!ok || id == 0) return std::unexpected(UriNodeIdParseError{node_id});
  return std::pair{GossipPeerInfo::make(id, name, addresses), password};
}

namespace uri {

// Escapes only space, '#', '%', '&', ',', '=' and '?', the characters that would break the query
// or the address list, with '%' included so that decoding reverses it; other bytes, including
// non-ASCII, pass through unchanged.
std::string url_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case ' ': out += "%20"; break;
      case '#': out += "%23"; break;
      case '%': out += "%25"; break;
      case '&': out += "%26"; break;
      case ',': out += "%2C"; break;
      case '=': out += "%3D"; break;
      case '?': out += "%3F"; break;
      default: out += c;
    }
  }
  return out;
}

std::string url_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '%') {
      out += s[i++];
      continue;
    }
    // Takes up to two characters; an invalid or short escape such as "%zz" or a trailing "%4" is
    // copied unchanged.
    const auto taken = s.substr(i + 1, 2);
    if (taken.size() == 2 && hex_value(taken[0]) >= 0 && hex_value(taken[1]) >= 0) {
      const auto code = static_cast<unsigned>(hex_value(taken[0]) * 16 + hex_value(taken[1]));
      // The code is a character, not a byte: above 127 it is the Latin-1 character.
      if (code < 0x80) {
        out += static_cast<char>(code);
      } else {
        // Writes the two-byte UTF-8 form of the Latin-1 character: "%E9" becomes the bytes C3 A9.
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
      }
    } else {
      out += '%';
      out += taken;
    }
    // Steps past the '%' and however many characters (0 to 2) were taken after it.
    i += 1 + taken.size();
  }
  return out;
}

std::uint64_t current_timestamp() { return runtime_defaults::now_unix_secs(); }

std::optional<std::filesystem::path> hmac_secret_path() {
  auto dir = user_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "quillmet" / "hmac_secret";
}

HmacSecret load_or_create_hmac_secret(const std::optional<std::filesystem::path>& path) {
  HmacSecret key{};
  if (path) {
    // A stored key is used only when the file holds exactly 32 bytes; an unreadable file or one of
    // any other size leads to a new key, which is then written over it.
    if (auto bytes = fs::read_bytes(*path); bytes && bytes->size() == key.size()) {
      std::copy(bytes->begin(), bytes->end(), key.begin());
      return key;
    }
  }
  // RAND_bytes returns 1 on success; any other result throws instead of using a zero key.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("Failed to generate random HMAC secret");
  }
  if (path) {
    std::error_code ec;
    // Directory errors are absorbed by the error code; the write that follows reports the failure.
    std::filesystem::create_directories(path->parent_path(), ec);
    if (auto written = fs::write_atomic(*path, ByteView(key.data(), key.size()), {.mode = 0600}); !written) {
      // A failed save is only logged and the fresh key is still returned, so the next process that
      // reads the file will not find this key.
      kLog.warn("Failed to save HMAC secret: {}", written.error().message());
    }
  }
  return key;
}

const HmacSecret& hmac_secret() {
  // The static is initialised once in a thread-safe way, so only the first call touches the disk
  // or the random generator.
  static const HmacSecret key = load_or_create_hmac_secret(hmac_secret_path());
  return key;
}

}  // namespace uri
}  // namespace quillmet::p2p::v2
