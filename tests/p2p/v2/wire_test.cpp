/*
 * Tests the v2 wire codec byte for byte. It covers LEB128-style varints, list counts guarded
 * against oversized reserves, the content header body and its length-prefixed form, every control
 * message variant, identity card serialization, the lenient victim-extra decoder and
 * PayloadIntegrity's debug text. test::hex turns spaced hex text into Bytes and test::concat joins
 * the pieces. The golden vectors pin the exact layout, so any change that breaks them also changes
 * what peers exchange.
 */
#include "p2p/v2/wire.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "fake_recv_half.hpp"

namespace quillmet::p2p::v2 {
namespace {

using test::concat;
using test::hex;
using CM = ControlMessage;

// optional_text and announce_flag stay unset, which is why their tags appear as 00 in the golden
// bytes.
ContentHeader text_header() {
  ContentHeader h;
  h.content_type = "text";
  h.name = "clipboard.txt";
  h.size = 300;
  h.hash = 0;
  h.compression = "none";
  h.origin = 1;
  h.hops = 5;
  h.group_fp = 0;
  h.sent_at_ms = 1000;
  return h;
}

// Fields left at their defaults encode as the 00 bytes in the golden identity form.
PexIdentity sample_identity() {
  PexIdentity c;
  c.name = "n";
  c.issued_at_secs = 2;
  c.node_id = 3;
  c.device_id = "d";
  c.device_type = "t";
  return c;
}

// Each byte carries 7 bits, low bits first, and the high bit means more bytes follow. For 300, the
// low 7 bits are 0x2C, so the first byte with the flag set is AC, and 300 >> 7 = 2 gives 02. The
// u64 maximum takes ten bytes.
TEST(Varint, GoldenEncodingsAndRoundTrip) {
  struct Case {
    std::uint64_t value;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {5, "05"},
      {127, "7F"},
      {128, "80 01"},
      {300, "AC 02"},
      {16384, "80 80 01"},
      {0xFFFFFFFF, "FF FF FF FF 0F"},
      {std::numeric_limits<std::uint64_t>::max(), "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases) {
    wire::Writer w;
    w.varint(c.value);
    EXPECT_EQ(w.bytes(), hex(c.bytes)) << c.value;
    auto bytes = hex(c.bytes);
    wire::Reader r(bytes);
    auto back = r.u64();
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ(*back, c.value);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

// u32 reports VarintOverflow for anything above 0xFFFFFFFF, including a fifth byte of 10 and
// longer encodings. u64 does the same for a tenth byte above 01 or an eleventh byte. Running out
// of input is UnexpectedEnd.
TEST(Varint, LimitsOfU32AndU64) {
  struct Case {
    const char* bytes;
    bool as_u32;
    std::optional<std::uint64_t> value;  // none: an error of the given kind
    DecodeErrorKind error = DecodeErrorKind::VarintOverflow;
  } cases[] = {
      {"FF FF FF FF 0F", true, 0xFFFFFFFF},
      {"FF FF FF FF 10", true, std::nullopt},
      {"80 80 80 80 80 01", true, std::nullopt},
      {"FF FF FF FF FF FF FF FF FF 01", false, std::numeric_limits<std::uint64_t>::max()},
      {"FF FF FF FF FF FF FF FF FF 02", false, std::nullopt},
      {"80 80 80 80 80 80 80 80 80 80 01", false, std::nullopt},
      // Non-minimal forms are read, as long as they fit.
      {"80 00", false, 0},
      {"80", false, std::nullopt, DecodeErrorKind::UnexpectedEnd},
      {"", true, std::nullopt, DecodeErrorKind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    wire::Reader r(bytes);
    std::expected<std::uint64_t, DecodeError> got;
    if (c.as_u32) {
      auto v = r.u32();
      got = v ? std::expected<std::uint64_t, DecodeError>(*v) : std::unexpected(v.error());
    } else {
      got = r.u64();
    }
    if (c.value) {
      ASSERT_TRUE(got) << c.bytes;
      EXPECT_EQ(*got, *c.value) << c.bytes;
    } else {
      ASSERT_FALSE(got) << c.bytes;
      EXPECT_EQ(got.error().kind, c.error) << c.bytes;
    }
  }
}

// The count comes back as written. reserve becomes 0 when the count exceeds the remaining bytes,
// since each element takes at least one byte. Otherwise it is the count capped at 1 MiB divided by
// element_size, so 3,000,000 elements of 32 bytes give 32768, and a size of 0 means no cap. The
// starting value of 99 shows that reserve is always overwritten.
TEST(ListCount, NeverReservesMoreThanTheInputCanHoldOrOneMebibyte) {
  struct Case {
    std::uint64_t count;
    std::size_t trailing;  // bytes after the count
    std::size_t element_size;
    std::size_t reserve;
  } cases[] = {
      {3, 3, 24, 3},
      {4, 3, 24, 0},                     // fewer bytes than elements: nothing up front
      {0xFFFFFFFF, 16, 32, 0},
      {3'000'000, 3'000'000, 32, 32768},  // capped at 1 MiB of elements
      {100, 200, 0, 100},
  };
  for (const auto& c : cases) {
    wire::Writer w;
    w.varint(c.count);
    auto bytes = w.take();
    bytes.resize(bytes.size() + c.trailing);
    wire::Reader r(bytes);
    std::size_t reserve = 99;
    auto count = r.list_count(c.element_size, &reserve);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, c.count);
    EXPECT_EQ(reserve, c.reserve) << c.count;
  }
}

// Strings carry a varint length prefix and optionals carry a 0/1 tag before their value.
TEST(ContentHeaderCodec, GoldenBytes) {
  auto expected_body = hex(
      "04 74 65 78 74"                                 // "text"
      "0D 63 6C 69 70 62 6F 61 72 64 2E 74 78 74"      // "clipboard.txt"
      "AC 02"                                          // size 300
      "00"                                             // hash
      "04 6E 6F 6E 65"                                 // "none"
      "01"                                             // origin
      "05"                                             // hops: one byte
      "00"                                             // optional_text absent
      "01 00"                                          // group_fp Some(0)
      "01 E8 07"                                       // sent_at_ms Some(1000)
      "00");                                           // announce_flag absent
  EXPECT_EQ(wire::encode_header_body(text_header()), expected_body);
  // encode_header puts a 4-byte big-endian body length in front, and 0x24 is the 36-byte body
  // above.
  EXPECT_EQ(wire::encode_header(text_header()), concat({hex("00 00 00 24"), expected_body}));

  auto flagged = text_header();
  flagged.announce_flag = true;
  auto body = wire::encode_header_body(flagged);
  // A set announce_flag ends the body with tag 01 followed by the value 01.
  EXPECT_EQ(Bytes(body.end() - 2, body.end()), hex("01 01"));
}

// These values cover the extremes: maximum size, an origin above 32 bits, hops of 255, UTF-8
// names, and a default header with empty compression.
TEST(ContentHeaderCodec, RoundTrips) {
  ContentHeader full;
  full.content_type = "file/r\xC3\xA9sum\xC3\xA9.pdf";
  full.name = "r\xC3\xA9sum\xC3\xA9.pdf";
  full.size = std::numeric_limits<std::uint64_t>::max();
  full.hash = 0x0123456789ABCDEFULL;
  full.compression = "lz4";
  full.origin = 1ULL << 32;
  full.hops = 255;
  full.optional_text = "remover";
  full.group_fp = 0xFFFFFFFFFFFFFFFFULL;
  full.sent_at_ms = 1'767'225'600'000ULL;
  full.announce_flag = false;
  ContentHeader empty;
  empty.compression = "";
  for (const auto& h : {text_header(), full, empty}) {
    auto back = wire::decode_header_body(wire::encode_header_body(h));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, h);
  }
}

TEST(ContentHeaderCodec, ShorterFormsAndTrailingBytes) {
  auto h = text_header();
  auto body = wire::encode_header_body(h);
  // 10 fields: without the announce flag's tag.
  auto ten = Bytes(body.begin(), body.end() - 1);
  auto got = wire::decode_header_body(ten);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, h);
  // 9 fields: without sent_at_ms and the announce flag.
  auto nine = Bytes(body.begin(), body.end() - 4);
  got = wire::decode_header_body(nine);
  ASSERT_TRUE(got) << got.error().message;
  auto expected = h;
  expected.sent_at_ms.reset();
  EXPECT_EQ(*got, expected);
  // Shorter still is an error.
  got = wire::decode_header_body(Bytes(body.begin(), body.end() - 6));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, DecodeErrorKind::UnexpectedEnd);
  // Bytes behind field 11 are ignored.
  auto longer = concat({body, hex("DE AD BE EF")});
  got = wire::decode_header_body(longer);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, h);
  // A bad tag in field 10 is not retried as a shorter form.
  auto bad = body;
  // That byte is sent_at_ms's option tag. A tag of 2 is rejected outright, so a corrupt field is
  // never read as a shorter form.
  bad[bad.size() - 4] = 2;
  got = wire::decode_header_body(bad);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, DecodeErrorKind::InvalidOptionTag);
}

// A frame is the byte 02, then a 4-byte big-endian length covering the variant index byte and the
// payload, then the index (00 to 06) and the fields. For example, Ping{1} has a length of 2.
TEST(ControlFrameCodec, GoldenBytesForEveryVariant) {
  PexSource card{"ab", "n", "r", {"1.2.3.4:5"}, 7};
  struct Case {
    const char* name;
    ControlMessage message;
    const char* frame;
  } cases[] = {
      {"Ping", CM{CM::Ping{1}}, "02 00000002 00 01"},
      {"Pong", CM{CM::Pong{300}}, "02 00000003 01 AC02"},
      {"PeerAnnounce", CM{CM::PeerAnnounce{{PeerAnnounceInfo{"a", 1, std::nullopt}}}}, "02 00000006 02 01 0161 01 00"},
      {"PeerRemoved", CM{CM::PeerRemoved{"d", "me", 5}}, "02 00000007 03 0164 026D65 05"},
      {"PeerAddrs", CM{CM::PeerAddrs{{card}}},
       "02 00000016 04 01 026162 016E 01 0172 01 09 312E322E332E343A35 07"},
      {"PeerRemovedV2", CM{CM::PeerRemovedV2{"d", "b", 1000, 9, {"x"}}}, "02 0000000C 05 0164 0162 E807 01 09 01 0178"},
      {"PexIdentity", CM{CM::PexIdentity{sample_identity()}}, "02 0000000C 06 016E 00 00 02 03 0164 01 0174"},
  };
  for (const auto& c : cases) {
    auto frame = wire::encode_control_frame(c.message);
    EXPECT_EQ(frame, hex(c.frame)) << c.name;
    auto back = wire::decode_control_frame(frame);
    ASSERT_TRUE(back) << c.name << ": " << back.error();
    EXPECT_EQ(*back, c.message) << c.name;
    EXPECT_EQ(back->index(), c.message.index());
  }
}

TEST(ControlFrameCodec, RoundTripsRicherMessages) {
  PexSource a{"00ff", "laptop", std::nullopt, {}, 0};
  PexSource b{"abcdef", "desk \xE2\x9C\x93", "https://relay.example/", {"192.168.1.2:19232", "[::1]:19232"}, 1'767'225'600};
  PexIdentity full{"me", "https://relay.example/", {"10.0.0.1:1", "10.0.0.2:2"}, 1, 0xFFFFFFFFFFFFFFFFULL, "", std::nullopt};
  // These cover empty lists, empty strings, absent options, UTF-8 names, IPv6 addresses and the
  // u64 maximum.
  ControlMessage messages[] = {
      CM{CM::Ping{std::numeric_limits<std::uint64_t>::max()}},
      CM{CM::PeerAnnounce{}},
      CM{CM::PeerAnnounce{{{"x", 2, "note"}, {"", 0, std::nullopt}}}},
      CM{CM::PeerAddrs{{a, b}}},
      CM{CM::PeerRemovedV2{"node:00ff", "laptop", 0, std::nullopt, {}}},
      CM{CM::PexIdentity{full}},
  };
  for (const auto& m : messages) {
    auto back = wire::decode_control_frame(wire::encode_control_frame(m));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
  }
  // Bytes after the frame are ignored.
  auto frame = concat({wire::encode_control_frame(CM{CM::Ping{1}}), hex("FF FF")});
  auto back = wire::decode_control_frame(frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, CM{CM::Ping{1}});
}

TEST(PexIdentityCodec, SerializeIsTheSevenFieldForm) {
  // serialize gives the same seven fields that follow index 06 in the PexIdentity frame, without
  // the frame header.
  EXPECT_EQ(sample_identity().serialize(), hex("016E 00 00 02 03 0164 01 0174"));
  auto back = PexIdentity::deserialize(sample_identity().serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample_identity());
  // The six-field form (no device type) is not a full card.
  auto six = hex("016E 00 00 02 03 0164");
  auto got = PexIdentity::deserialize(six);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, DecodeErrorKind::UnexpectedEnd);
}

// The pair is an optional u64 followed by a string list. The decoder never reports an error: empty
// input, a bad tag, truncation or invalid UTF-8 all give a default RemovedVictimExtra.
TEST(RemovedVictimExtra, EncodesThePairAndReadsLeniently) {
  RemovedVictimExtra extra{9, {"x"}};
  EXPECT_EQ(wire::encode_removed_victim_extra(extra), hex("01 09 01 0178"));
  EXPECT_EQ(wire::decode_removed_victim_extra(hex("01 09 01 0178")), extra);
  struct Case {
    const char* name;
    Bytes input;
  } garbage[] = {
      {"empty", {}},
      {"option tag 2", hex("02 09 00")},
      {"truncated list", hex("00 05 01 78")},
      {"random", hex("9F 3C 77 01 FF FF FF FF FF FF FF FF FF FF")},
      {"invalid UTF-8", hex("00 01 01 FF")},
  };
  for (const auto& c : garbage) {
    EXPECT_EQ(wire::decode_removed_victim_extra(c.input), RemovedVictimExtra{}) << c.name;
  }
}

// The debug text names the variant and, for a mismatch, both the declared and actual values.
TEST(PayloadIntegrity, DebugForms) {
  EXPECT_EQ(PayloadIntegrity::ok().debug(), "Ok");
  EXPECT_EQ(PayloadIntegrity::size_mismatch(10, 9).debug(), "SizeMismatch { declared: 10, actual: 9 }");
  EXPECT_EQ(PayloadIntegrity::hash_mismatch(1, 2).debug(), "HashMismatch { declared: 1, actual: 2 }");
}

}  // namespace
}  // namespace quillmet::p2p::v2
