#pragma once
// Frames of the relay protocol (see README.md here): one type byte, a 4-byte big-endian
// length, then the body. Packets inside are QUIC datagrams the relay cannot read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace quillmet::quic::relay {

enum class FrameErrorKind { UnknownType, TooLong, BadLength };
using FrameError = Error<FrameErrorKind>;

enum class FrameType : std::uint8_t {
  ServerChallenge = 1,  // body: 32-byte nonce
  ClientAuth = 2,       // key, body: 64-byte signature over kAuthContext + nonce
  ServerAccept = 3,     // empty
  ServerDeny = 4,       // body: reason text
  SendPacket = 5,       // key = destination, body: packet
  RecvPacket = 6,       // key = source, body: packet
  PeerGone = 7,         // key = the peer that is not (or no longer) attached
  Ping = 8,             // body: 8 bytes echoed by Pong
  Pong = 9,
};

inline constexpr std::size_t kHeaderLen = 5;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 32;
inline constexpr std::size_t kSignatureLen = 64;
inline constexpr std::size_t kMaxPacket = 65527;  // largest UDP payload
inline constexpr std::size_t kMaxReason = 1024;
inline constexpr std::size_t kMaxFrameBody = kKeyLen + kMaxPacket;
inline constexpr std::string_view kAuthContext = "quillmet relay auth v1";
inline constexpr std::string_view kUpgradePath = "/quillmet-relay";
inline constexpr std::string_view kUpgradeToken = "quillmet-relay/1";

using Key = std::array<std::uint8_t, kKeyLen>;

struct Frame {
  FrameType type{};
  Key key{};  // for ClientAuth, SendPacket, RecvPacket and PeerGone
  Bytes body;
  bool operator==(const Frame&) const = default;
};

Bytes encode(const Frame& f);
// Appends the encoded frame to out, avoiding a copy of the body where the caller already holds it.
void encode_into(Bytes& out, FrameType type, const Key* key, ByteView body);

struct Decoded {
  Frame frame;
  std::size_t consumed = 0;
};
// One frame from the front of buf; nullopt while more bytes are needed. A frame that breaks the
// rules of its type is an error: the connection is then closed.
Result<std::optional<Decoded>, FrameErrorKind> decode(ByteView buf);

}  // namespace quillmet::quic::relay
