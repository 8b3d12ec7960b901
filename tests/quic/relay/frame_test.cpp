/*
 * Tests the relay frame codec. Every frame type is encoded into one concatenated stream and
 * decoded back in order, each decode advancing by its reported consumed count. decode returns an
 * error for a broken frame and an empty optional when more bytes are needed. Headers with bad
 * types or lengths are rejected as soon as the header bytes are present, before any body arrives.
 */
#include "quic/relay/frame.hpp"

#include <gtest/gtest.h>

namespace quillmet::quic::relay {
namespace {

// Fills every key byte with b, so frames that carry keys can be told apart when compared.
Key key_of(std::uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

TEST(RelayFrame, RoundTripsEveryType) {
  std::vector<Frame> frames = {
      {FrameType::ServerChallenge, {}, Bytes(kNonceLen, 7)},
      {FrameType::ClientAuth, key_of(1), Bytes(kSignatureLen, 2)},
      {FrameType::ServerAccept, {}, {}},
      {FrameType::ServerDeny, {}, to_bytes("node not in relay allowlist")},
      {FrameType::SendPacket, key_of(3), Bytes(1200, 4)},
      {FrameType::RecvPacket, key_of(5), Bytes(kMaxPacket, 6)},
      {FrameType::PeerGone, key_of(8), {}},
      {FrameType::Ping, {}, Bytes(8, 9)},
      {FrameType::Pong, {}, Bytes(8, 10)},
  };
  Bytes stream;
  for (auto& f : frames) {
    auto e = encode(f);
    stream.insert(stream.end(), e.begin(), e.end());
  }
  ByteView rest(stream);
  for (auto& want : frames) {
    auto d = decode(rest);
    ASSERT_TRUE(d.has_value()) << d.error().message;
    ASSERT_TRUE(d->has_value());
    EXPECT_EQ((*d)->frame, want);
    // Advancing by consumed makes the next decode start at the following frame's header. The final
    // check then shows that the stream holds no extra bytes.
    rest = rest.subspan((*d)->consumed);
  }
  EXPECT_TRUE(rest.empty());
}

TEST(RelayFrame, PartialInputWaitsForMore) {
  auto e = encode({FrameType::SendPacket, key_of(1), Bytes(100, 1)});
  // n runs from 0 to size - 1, covering every strict prefix including the empty one. Each must
  // decode successfully to "need more", never to an error.
  for (std::size_t n = 0; n < e.size(); ++n) {
    auto d = decode(ByteView(e).first(n));
    ASSERT_TRUE(d.has_value()) << n;
    EXPECT_FALSE(d->has_value()) << n;
  }
}

// Builds a 5-byte header: the type byte, then the length as 32-bit big-endian. For example
// header(5, 256) gives {5, 0, 0, 1, 0}.
Bytes header(std::uint8_t type, std::uint32_t len) {
  return {type, static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

TEST(RelayFrame, RejectsBrokenHeadersBeforeTheBodyArrives) {
  struct Case {
    Bytes head;
    FrameErrorKind kind;
  };
  // Each case supplies only header bytes, so every rejection must come from the type or length
  // alone. {10, 0, 0} shows that an unknown type is refused before the length bytes are even
  // complete.
  std::vector<Case> cases = {
      {{0}, FrameErrorKind::UnknownType},
      {{10, 0, 0}, FrameErrorKind::UnknownType},
      {header(5, 0xffffffff), FrameErrorKind::TooLong},
      {header(5, kKeyLen + kMaxPacket + 1), FrameErrorKind::TooLong},
      {header(5, kKeyLen), FrameErrorKind::BadLength},  // an empty packet
      {header(7, 3), FrameErrorKind::BadLength},        // shorter than the key
      {header(7, kKeyLen + 1), FrameErrorKind::BadLength},
      {header(1, 31), FrameErrorKind::BadLength},
      {header(2, kKeyLen + 63), FrameErrorKind::BadLength},
      {header(3, 1), FrameErrorKind::BadLength},
      {header(4, kMaxReason + 1), FrameErrorKind::BadLength},
      {header(8, 9), FrameErrorKind::BadLength},
  };
  for (auto& c : cases) {
    auto d = decode(c.head);
    // The cast prints the type byte as a number, not as a character.
    ASSERT_FALSE(d.has_value()) << int(c.head[0]);
    EXPECT_EQ(d.error().kind, c.kind) << d.error().message;
  }
}

}  // namespace
}  // namespace quillmet::quic::relay
