/*
 * Implements the key and address types: Ed25519 endpoint ids and secret keys through OpenSSL's
 * raw-key EVP calls, plus parsing and formatting of socket addresses. EndpointId::parse decodes
 * hex and hands the result to from_bytes, which checks the length and, through is_curve_point,
 * that the 32 bytes encode a curve point. SecretKey keeps its 32-byte seed and derives its public
 * id once, when it is built; sign rebuilds the OpenSSL key from the seed on each call. If the
 * random source, key derivation or signing fails, the process aborts instead of returning an
 * error.
 */
#include "quic/identity.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace quillmet::quic {
namespace {

// Lets unique_ptr release each OpenSSL object with its own free function.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Maps one hex digit of either case to 0..15; any other character gives -1, which parse rejects.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};

// OpenSSL takes any 32 bytes as a raw Ed25519 public key, so check that the encoding names a
// point: y below p, and (y^2 - 1) / (d y^2 + 1) a square mod p (x = 0 then needs sign 0).
bool is_curve_point(const std::array<std::uint8_t, 32>& k) {
  // Ed25519 stores y little-endian with x's sign in the top bit, so reversing gives big-endian for
  // BN_bin2bn and the mask removes that sign bit.
  std::array<std::uint8_t, 32> be{};
  for (std::size_t i = 0; i < 32; ++i) be[i] = k[31 - i];
  be[0] &= 0x7f;
  bool sign = (k[31] & 0x80) != 0;
  // If no context can be allocated, the key is rejected.
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;
  BN_CTX_start(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* e = BN_CTX_get(ctx.get());
  bool ok = false;
  // Once BN_CTX_get fails it keeps returning null, so checking the last of the seven covers them
  // all.
  if (e != nullptr) {
    // p = 2^255 - 19.
    BN_one(p);
    BN_lshift(p, p, 255);
    BN_sub_word(p, 19);
    BN_bin2bn(be.data(), 32, y);
    // A y of p or above is not a canonical encoding.
    if (BN_cmp(y, p) < 0) {
      // d = -121665 / 121666
      BN_set_word(t, 121666);
      BN_mod_inverse(t, t, p, ctx.get());
      BN_set_word(d, 121665);
      BN_mod_mul(d, d, t, p, ctx.get());
      // Subtracting from p negates 121665/121666 mod p.
      BN_sub(d, p, d);
      BN_mod_sqr(t, y, p, ctx.get());     // y^2
      BN_copy(u, t);
      BN_sub_word(u, 1);                  // u = y^2 - 1 (y^2 >= 1 unless y = 0)
      // Only y = 0 gets here: BN_sub_word leaves -1, and adding p turns it into p - 1.
      if (BN_is_negative(u)) BN_add(u, u, p);
      BN_mod_mul(v, d, t, p, ctx.get());
      BN_add_word(v, 1);
      BN_mod(v, v, p, ctx.get());         // v = d y^2 + 1, never 0 for Ed25519's d
      BN_mod_inverse(v, v, p, ctx.get());
      BN_mod_mul(u, u, v, p, ctx.get());  // x^2
      // An x of zero has no negative, so a set sign bit is rejected.
      if (BN_is_zero(u)) {
        ok = !sign;
      } else {
        // By Euler's criterion, a nonzero u is a square mod p exactly when u^((p-1)/2) is 1.
        BN_copy(e, p);
        BN_sub_word(e, 1);
        BN_rshift1(e, e);
        BN_mod_exp(t, u, e, p, ctx.get());
        ok = BN_is_one(t);
      }
    }
  }
  BN_CTX_end(ctx.get());
  return ok;
}

}  // namespace

// Rejects, in this order, a wrong length, bytes that are not a point, and anything OpenSSL refuses
// as a raw Ed25519 public key.
Result<EndpointId, KeyErrorKind> EndpointId::from_bytes(ByteView raw) {
  if (raw.size() != 32) {
    return fail(KeyErrorKind::InvalidLength, "invalid public key length: {} bytes (expected 32)", raw.size());
  }
  EndpointId id;
  std::copy(raw.begin(), raw.end(), id.key_.begin());
  if (!is_curve_point(id.key_)) return fail(KeyErrorKind::InvalidKey, std::string("invalid public key: not a curve point"));
  // The OpenSSL key is built only to test that it is accepted, and it is freed on return.
  Pkey pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, id.key_.data(), id.key_.size()));
  if (!pk) return fail(KeyErrorKind::InvalidKey, std::string("invalid public key: not a curve point"));
  return id;
}

// Each byte comes from two hex digits, high one first; for example "0f" gives 0 * 16 + 15 = 15.
Result<EndpointId, KeyErrorKind> EndpointId::parse(std::string_view hex) {
  if (hex.size() != 64) {
    return fail(KeyErrorKind::InvalidLength, "invalid endpoint id length: {} characters (expected 64)", hex.size());
  }
  std::array<std::uint8_t, 32> raw{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(KeyErrorKind::InvalidHex, std::string("invalid endpoint id: not hexadecimal"));
    raw[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return from_bytes(raw);
}

// Writes lowercase digits; for any valid id, parse of this output gives the same id back.
std::string EndpointId::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = kDigits[key_[i] >> 4];
    out[2 * i + 1] = kDigits[key_[i] & 15];
  }
  return out;
}

// A signature that is not 64 bytes, or any OpenSSL failure, also gives false. Ed25519 takes no
// separate digest, which is why the digest argument is null and the verify is one-shot.
bool EndpointId::verify(ByteView message, ByteView signature) const {
  if (signature.size() != 64) return false;
  Pkey pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_.data(), key_.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pk || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// The random seed goes through from_bytes, so the public id is derived in the same way as for a
// given seed.
SecretKey SecretKey::generate() {
  std::array<std::uint8_t, 32> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    std::fputs("generating the endpoint secret from the random source failed\n", stderr);
    std::abort();
  }
  return from_bytes(seed);
}

SecretKey SecretKey::from_bytes(const std::array<std::uint8_t, 32>& seed) {
  SecretKey k;
  k.seed_ = seed;
  Pkey pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  if (!pk || EVP_PKEY_get_raw_public_key(pk.get(), pub.data(), &len) != 1 || len != 32) {
    std::fputs("deriving an Ed25519 public key failed\n", stderr);
    std::abort();
  }
  auto id = EndpointId::from_bytes(pub);
  k.public_ = *id;  // a derived key is always a valid point
  return k;
}

// Only the length is checked, since any 32 bytes are a valid Ed25519 seed.
Result<SecretKey, KeyErrorKind> SecretKey::from_slice(ByteView seed) {
  if (seed.size() != 32) {
    return fail(KeyErrorKind::InvalidLength, "invalid secret key length: {} bytes (expected 32)", seed.size());
  }
  std::array<std::uint8_t, 32> s{};
  std::copy(seed.begin(), seed.end(), s.begin());
  return from_bytes(s);
}

// Ed25519 signatures are always 64 bytes, so the buffer is sized before signing.
Bytes SecretKey::sign(ByteView message) const {
  Pkey pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes sig(64);
  std::size_t len = sig.size();
  if (!pk || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    std::fputs("Ed25519 signing failed\n", stderr);
    std::abort();
  }
  return sig;
}

// Accepts "a.b.c.d:port" and "[v6]:port". Inside the brackets an optional "%scope" may follow,
// given as an interface name or as a decimal index.
Result<SocketAddr, AddrErrorKind> SocketAddr::parse(std::string_view text) {
  auto bad = [&] { return fail(AddrErrorKind::Invalid, "invalid socket address: {}", text); };
  SocketAddr a;
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // Requires ':' directly after ']' and at least one character after it.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad();
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    a.v6 = true;
    auto pct = host.find('%');
    if (pct != std::string::npos) {
      std::string scope = host.substr(pct + 1);
      host.resize(pct);
      // The scope is first looked up as an interface name; only if no such interface exists is it
      // read as a number, so "%3" gives 3.
      a.scope_id = if_nametoindex(scope.c_str());
      if (a.scope_id == 0) {
        char* end = nullptr;
        unsigned long v = std::strtoul(scope.c_str(), &end, 10);
        // strtoul must use up the whole text, and values that do not fit in 32 bits are refused.
        if (scope.empty() || *end != 0 || v > 0xffffffffUL) return bad();
        a.scope_id = static_cast<std::uint32_t>(v);
      }
    }
  } else {
    // The last colon separates host and port; an unbracketed IPv6 host then fails inet_pton as
    // IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  // With at most five digits, port * 10 cannot overflow; values from 65536 to 99999 are caught
  // after the loop.
  if (port_text.empty() || port_text.size() > 5) return bad();
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return bad();
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return bad();
  a.port = static_cast<std::uint16_t>(port);
  // inet_pton writes 4 or 16 bytes into a.ip, depending on the family.
  if (inet_pton(a.v6 ? AF_INET6 : AF_INET, host.c_str(), a.ip.data()) != 1) return bad();
  return a;
}

// Only the port is set; the address bytes keep their defaults.
SocketAddr SocketAddr::v4_any(std::uint16_t port) {
  SocketAddr a;
  a.port = port;
  return a;
}
SocketAddr SocketAddr::v6_any(std::uint16_t port) {
  SocketAddr a;
  a.v6 = true;
  a.port = port;
  return a;
}
SocketAddr SocketAddr::v4_loopback(std::uint16_t port) {
  SocketAddr a;
  a.ip = {127, 0, 0, 1};
  a.port = port;
  return a;
}
// Setting the last byte turns the any address into ::1.
SocketAddr SocketAddr::v6_loopback(std::uint16_t port) {
  SocketAddr a = v6_any(port);
  a.ip[15] = 1;
  return a;
}

// For IPv4 only the first 4 bytes of ip count.
bool SocketAddr::is_unspecified() const {
  std::size_t n = v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) {
    if (ip[i] != 0) return false;
  }
  return true;
}

std::string SocketAddr::ip_text() const {
  // INET6_ADDRSTRLEN also fits the longest IPv6 text, so one buffer serves both families.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddr::to_string() const {
  // The brackets keep the port's colon apart from the IPv6 colons, in the form parse reads.
  if (v6) return fmt::format("[{}]:{}", ip_text(), port);
  return fmt::format("{}:{}", ip_text(), port);
}

}  // namespace quillmet::quic
