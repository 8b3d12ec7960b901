/*
 * Converts relay frames to and from bytes. encode and encode_into write the type byte, a
 * big-endian length covering key and body, then the key for the four keyed types and the body.
 * decode checks type, length limit and per-type body size from the header alone, before the rest
 * of the frame arrives. Example: SendPacket with a 100-byte packet has length 32 + 100 = 132, so
 * its header is 05 00 00 00 84.
 */
#include "quic/relay/frame.hpp"

#include <algorithm>

namespace quillmet::quic::relay {
namespace {

// These four types carry a 32-byte endpoint key before their body.
bool has_key(FrameType t) {
  return t == FrameType::ClientAuth || t == FrameType::SendPacket || t == FrameType::RecvPacket ||
         t == FrameType::PeerGone;
}

// Body length (after the key, where there is one) allowed for each type.
bool body_len_ok(FrameType t, std::size_t n) {
  // Example: a Ping must have length exactly 8 and a ClientAuth exactly 32 + 64 = 96.
  switch (t) {
    case FrameType::ServerChallenge: return n == kNonceLen;
    case FrameType::ClientAuth: return n == kSignatureLen;
    case FrameType::ServerAccept:
    case FrameType::PeerGone: return n == 0;
    case FrameType::ServerDeny: return n <= kMaxReason;
    case FrameType::SendPacket:
    case FrameType::RecvPacket: return n >= 1 && n <= kMaxPacket;
    case FrameType::Ping:
    case FrameType::Pong: return n == 8;
  }
  return false;
}

}  // namespace

void encode_into(Bytes& out, FrameType type, const Key* key, ByteView body) {
  std::size_t len = body.size() + (key != nullptr ? kKeyLen : 0);
  out.push_back(static_cast<std::uint8_t>(type));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(len >> shift));
  if (key != nullptr) out.insert(out.end(), key->begin(), key->end());
  out.insert(out.end(), body.begin(), body.end());
}

Bytes encode(const Frame& f) {
  Bytes out;
  // Reserves for the largest case; a keyless frame simply leaves kKeyLen bytes unused.
  out.reserve(kHeaderLen + kKeyLen + f.body.size());
  encode_into(out, f.type, has_key(f.type) ? &f.key : nullptr, f.body);
  return out;
}

Result<std::optional<Decoded>, FrameErrorKind> decode(ByteView buf) {
  if (buf.empty()) return std::optional<Decoded>{};
  std::uint8_t raw = buf[0];
  // A bad type byte is rejected as soon as it arrives, without waiting for the length.
  if (raw < 1 || raw > 9) return fail(FrameErrorKind::UnknownType, "unknown relay frame type {}", raw);
  auto type = static_cast<FrameType>(raw);
  if (buf.size() < kHeaderLen) return std::optional<Decoded>{};
  std::uint32_t len = (std::uint32_t{buf[1]} << 24) | (std::uint32_t{buf[2]} << 16) | (std::uint32_t{buf[3]} << 8) | buf[4];
  // Checked before waiting for the body, so a peer cannot make us buffer a huge frame.
  if (len > kMaxFrameBody) return fail(FrameErrorKind::TooLong, "relay frame of {} bytes is too long", len);
  std::size_t key_len = has_key(type) ? kKeyLen : 0;
  // The length check runs before subtraction so len - key_len cannot wrap.
  if (len < key_len || !body_len_ok(type, len - key_len)) {
    return fail(FrameErrorKind::BadLength, "relay frame type {} with bad length {}", raw, len);
  }
  if (buf.size() < kHeaderLen + len) return std::optional<Decoded>{};
  Decoded d;
  d.frame.type = type;
  auto p = buf.subspan(kHeaderLen, len);
  if (key_len != 0) std::copy_n(p.begin(), kKeyLen, d.frame.key.begin());
  d.frame.body.assign(p.begin() + static_cast<std::ptrdiff_t>(key_len), p.end());
  // The caller advances its buffer by this much: header plus the whole length.
  d.consumed = kHeaderLen + len;
  return std::optional<Decoded>{std::move(d)};
}

}  // namespace quillmet::quic::relay
