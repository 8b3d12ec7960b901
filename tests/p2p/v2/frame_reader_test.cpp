/*
 * Tests the decoding of inbound control frames, content headers read from a stream and
 * peer-exchange identity cards, mostly through the exact error text each failure produces. Content
 * headers are fed through FakeRecvHalf and read on a fresh current-thread runtime. That lets each
 * test control how the bytes arrive, where the stream ends and, with a manual clock, when the
 * read's time limit runs out.
 */
#include "p2p/v2/frame_reader.hpp"

#include <gtest/gtest.h>

#include "fake_recv_half.hpp"
#include "logging/log.hpp"
#include "rt/rt.hpp"
#include "support/clock.hpp"

namespace quillmet::p2p::v2 {
namespace {

using namespace std::chrono_literals;
using sync_protocol::SyncError;
using test::concat;
using test::FakeRecvHalf;
using test::hex;

// A valid header whose size of 300 is far below kMaxInboundContentSize; tests copy it and change
// one field.
ContentHeader text_header() {
  ContentHeader h;
  h.content_type = "text";
  h.name = "clipboard.txt";
  h.size = 300;
  h.origin = 1;
  h.hops = 5;
  h.group_fp = 0;
  h.sent_at_ms = 1000;
  return h;
}

// Prefixes the body with its length as a big-endian 32-bit value, which is the framing
// read_content_header reads.
Bytes framed(const Bytes& body) {
  wire::Writer w;
  w.be_u32(static_cast<std::uint32_t>(body.size()));
  return concat({w.take(), body});
}

// Each call builds its own runtime and blocks until the read finishes, so the stream must already
// hold every byte or a defined end.
std::expected<ContentHeader, SyncError> read_header(FakeRecvHalf& stream, std::uint64_t max_size) {
  rt::Runtime rt(rt::Runtime::CurrentThread{});
  return rt.block_on(read_content_header(stream, "peer-a", max_size));
}

// Every way a peer's bytes can fail to decode, with the text each decoder gives.
TEST(DecodingErrors, OneTable) {
  enum class Decoder { ControlFrame, ContentHeaderStream, PexIdentityCard };
  // Sets the announce flag and then overwrites the last encoded byte with the given value; the
  // bool case relies on that byte being the flag.
  auto with_announce_tag = [](std::uint8_t value) {
    auto h = text_header();
    h.announce_flag = true;
    auto body = wire::encode_header_body(h);
    body.back() = value;
    return body;
  };
  auto too_big = text_header();
  // One byte over the limit, so the payload case reports kMaxInboundContentSize plus one in its
  // text.
  too_big.size = kMaxInboundContentSize + 1;
  auto bad_utf8_type = wire::encode_header_body(text_header());
  bad_utf8_type[1] = 0xC0;  // first byte of "text"
  auto bad_text_tag = wire::encode_header_body(text_header());
  bad_text_tag[bad_text_tag.size() - 7] = 2;  // optional_text

  struct Case {
    const char* name;
    Decoder decoder;
    Bytes input;
    std::string text;
  } cases[] = {
      {"empty control frame", Decoder::ControlFrame, {}, "control frame too short"},
      {"four bytes", Decoder::ControlFrame, hex("02 000000"), "control frame too short"},
      {"wrong frame type", Decoder::ControlFrame, hex("01 00000002 0001"), "not a control frame: type=0x01"},
      {"truncated", Decoder::ControlFrame, hex("02 0000000A 0102030405060708"),
       "control frame truncated: need 15 have 13"},
      {"variant index 7", Decoder::ControlFrame, hex("02 00000001 07"),
       "compact decode: variant index out of range: 7"},
      {"over-long u32 variant index", Decoder::ControlFrame, hex("02 00000005 8080808010"),
       "compact decode: varint too long for u32"},
      {"option tag 2", Decoder::ControlFrame, hex("02 00000008 05 0164 0162 E807 02"),
       "compact decode: invalid option tag: 2"},
      {"over-long u64", Decoder::ControlFrame, hex("02 0000000B 00 FFFFFFFFFFFFFFFFFF02"),
       "compact decode: varint too long for u64"},
      {"invalid UTF-8", Decoder::ControlFrame, hex("02 00000005 03 01FF 00 00"),
       "compact decode: invalid UTF-8 in text"},
      {"body ends inside a varint", Decoder::ControlFrame, hex("02 00000002 00 80"),
       "compact decode: unexpected end of input"},
      {"list count far beyond the input", Decoder::ControlFrame, hex("02 00000006 04 FFFFFFFF0F"),
       "compact decode: unexpected end of input"},
      {"text length far beyond the input", Decoder::ControlFrame, hex("02 0000000B 03 FFFFFFFFFFFFFFFFFF01"),
       "compact decode: unexpected end of input"},
      {"bool 2", Decoder::ContentHeaderStream, framed(with_announce_tag(2)), "invalid header: invalid bool value: 2"},
      {"header option tag 2", Decoder::ContentHeaderStream, framed(bad_text_tag), "invalid header: invalid option tag: 2"},
      {"header invalid UTF-8", Decoder::ContentHeaderStream, framed(bad_utf8_type), "invalid header: invalid UTF-8 in text"},
      {"header shorter than nine fields", Decoder::ContentHeaderStream, framed(hex("04 74657874 00")),
       "invalid header: unexpected end of input"},
      {"header over 4,096 bytes", Decoder::ContentHeaderStream, hex("00001001"), "invalid header: header too large"},
      {"payload over the limit", Decoder::ContentHeaderStream, framed(wire::encode_header_body(too_big)),
       "too large: 209715201 bytes"},
      {"stream ends inside the length", Decoder::ContentHeaderStream, hex("0000"),
       "QUIC: stream finished early after 2 of 4 bytes"},
      {"card option tag 2", Decoder::PexIdentityCard, hex("016E 02"), "invalid option tag: 2"},
      {"card count beyond the input", Decoder::PexIdentityCard, hex("016E 00 FFFFFFFFFFFFFFFFFF01"),
       "unexpected end of input"},
  };
  // The three decoders expose their failure text differently: a plain string, text() on SyncError,
  // and message on the card error.
  for (const auto& c : cases) {
    std::string got;
    switch (c.decoder) {
      case Decoder::ControlFrame: {
        auto r = wire::decode_control_frame(c.input);
        ASSERT_FALSE(r) << c.name;
        got = r.error();
        break;
      }
      case Decoder::ContentHeaderStream: {
        FakeRecvHalf stream;
        stream.bytes(c.input);
        // Passing the real limit is what makes the too_big case fail on size rather than on
        // decoding.
        auto r = read_header(stream, kMaxInboundContentSize);
        ASSERT_FALSE(r) << c.name;
        got = r.error().text();
        break;
      }
      case Decoder::PexIdentityCard: {
        auto r = PexIdentity::deserialize(c.input);
        ASSERT_FALSE(r) << c.name;
        got = r.error().message;
        break;
      }
    }
    EXPECT_EQ(got, c.text) << c.name;
  }
}

TEST(ReadContentHeader, ReadsAcrossPiecesAndLeavesThePayload) {
  auto header = text_header();
  auto bytes = concat({wire::encode_header(header), hex("AA BB")});
  FakeRecvHalf stream;
  // One byte at a time: the reader must not depend on how the stream splits its data.
  for (auto b : bytes) stream.bytes({b});
  auto got = read_header(stream, kMaxInboundContentSize);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, header);
  // Everything but the two trailing payload bytes was taken, so the reader stops exactly at the
  // header's end and never reads ahead.
  EXPECT_EQ(stream.delivered(), bytes.size() - 2);
}

TEST(ReadContentHeader, LengthLimitIsInclusive) {
  auto header = text_header();
  auto base = wire::encode_header_body(header).size();
  header.name += std::string(kMaxFrameHeaderLen - base, 'n');  // a one-byte length prefix grows to two
  // Adding kMaxFrameHeaderLen - base characters lengthens the body by one more than that, because
  // the name's length prefix grows too, which lands one byte over the limit; dropping one
  // character brings it to exactly the limit, as the next assertion checks.
  header.name.resize(header.name.size() - 1);
  ASSERT_EQ(wire::encode_header_body(header).size(), kMaxFrameHeaderLen);
  FakeRecvHalf at_limit;
  at_limit.bytes(wire::encode_header(header));
  auto got = read_header(at_limit, kMaxInboundContentSize);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, header);

  header.name += "n";
  auto over = wire::encode_header(header);
  // Four length bytes plus a body one byte over the limit.
  ASSERT_EQ(over.size(), 4 + kMaxFrameHeaderLen + 1);
  FakeRecvHalf above;
  above.bytes(over);
  got = read_header(above, kMaxInboundContentSize);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SyncError::invalid_header("header too large"));
  EXPECT_EQ(above.delivered(), 4u);  // refused before the body
}

TEST(ReadContentHeader, SizeLimitIsInclusive) {
  auto header = text_header();
  header.size = 1000;
  FakeRecvHalf equal;
  equal.bytes(wire::encode_header(header));
  EXPECT_TRUE(read_header(equal, 1000));
  FakeRecvHalf above;
  above.bytes(wire::encode_header(header));
  // A declared size of 1000 against a limit of 999 is refused, and the error records the declared
  // size, not the limit.
  auto got = read_header(above, 999);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SyncError::too_large(1000));
  EXPECT_EQ(got.error().value, 1000u);
}

TEST(ReadHeaderExact, StreamFailureCarriesItsText) {
  FakeRecvHalf stream;
  stream.bytes(hex("01")).then_fail("stream reset by peer: error 7", 7);
  rt::Runtime rt(rt::Runtime::CurrentThread{});
  // Two bytes are wanted but only one arrives before the failure; the stream's own text becomes
  // the QUIC error text.
  auto got = rt.block_on(read_header_exact(stream, 2, "peer-a", "discriminator"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SyncError::quic("stream reset by peer: error 7"));
}

TEST(ReadHeaderExact, OneTimeLimitForTheWholeRead) {
  test::ScopedManualClock clock;
  rt::Runtime rt(rt::Runtime::CurrentThread{});
  logging::Capture cap;
  FakeRecvHalf stream;
  stream.bytes(hex("00 00")).then_hang();
  // The read is spawned rather than blocked on, so the test can advance the clock between polls
  // and see that the read is still pending.
  auto handle = rt::spawn_on(rt, "reader", read_header_exact(stream, 4, "peer-a", "content header length"));
  rt.run_until_idle();
  // The stream gives two of the four bytes and then hangs. One limit covers the whole read, so it
  // is still pending at 4999 ms, fails with a timeout at 5000 ms, and logs which part it was
  // reading.
  clock->advance(4999ms);
  rt.run_until_idle();
  EXPECT_FALSE(handle.is_finished());
  clock->advance(1ms);
  rt.run_until_idle();
  ASSERT_TRUE(handle.is_finished());
  auto joined = rt.block_on(handle.join());
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_EQ(joined->error(), SyncError::timeout());
  EXPECT_TRUE(cap.contains(logging::Level::Warn,
                           "Inbound sync header read timed out from peer-a while reading content header length; "
                           "inconclusive stream reset"));
  // The timed-out read was cancelled, not left behind.
  EXPECT_EQ(clock->sleepers(), 0u);
}

}  // namespace
}  // namespace quillmet::p2p::v2
