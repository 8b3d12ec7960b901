/*
 * Encodes and decodes a compact binary format: Writer appends little-endian base-128 varints,
 * length-prefixed texts, option tags and big-endian u32s, and Reader reads them back with bounds,
 * UTF-8 and range checks, returning DecodeError instead of throwing. The per-type writers and
 * readers for PEX cards, the seven control-message variants and content headers build on these,
 * and the field order of each write must match its read. Control frames and content headers carry
 * a 4-byte big-endian body length, with a type byte in front for control frames; header bodies are
 * decoded by trying 11, 10 and then 9 fields.
 */
#include "p2p/v2/wire.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "content.hpp"

namespace quillmet::p2p::v2 {

namespace {

// Limits how much a count read from input can preallocate to about 1 MiB of elements; the vector
// still grows past that when the elements really arrive.
constexpr std::size_t kMaxReserveBytes = 1024 * 1024;
// Ties the variant count to the switch in read_control_message, so a new variant fails to compile
// until the decoder handles it.
static_assert(std::variant_size_v<ControlMessage::Value> == 7, "the control decoder knows seven variants");

std::unexpected<DecodeError> unexpected_end() {
  return fail(DecodeErrorKind::UnexpectedEnd, std::string("unexpected end of input"));
}

template <class T, class F>
DecodeResult<std::optional<T>> read_option(wire::Reader& r, F&& read_value) {
  // A tag of 0 means absent and 1 means a value follows; any other byte is rejected by option_tag.
  auto tag = r.option_tag();
  if (!tag) return std::unexpected(tag.error());
  if (!*tag) return std::optional<T>{};
  auto v = read_value();
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

template <class T, class F>
DecodeResult<std::vector<T>> read_list(wire::Reader& r, F&& read_elem) {
  std::size_t reserve = 0;
  // The loop runs to the full count, not the reservation, so an oversized count stops with
  // UnexpectedEnd when the bytes run out instead of allocating for it.
  auto count = r.list_count(sizeof(T), &reserve);
  if (!count) return std::unexpected(count.error());
  std::vector<T> out;
  out.reserve(reserve);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto e = read_elem();
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

DecodeResult<std::optional<std::string>> read_opt_text(wire::Reader& r) {
  return read_option<std::string>(r, [&] { return r.text(); });
}
DecodeResult<std::optional<std::uint64_t>> read_opt_u64(wire::Reader& r) {
  return read_option<std::uint64_t>(r, [&] { return r.u64(); });
}
DecodeResult<std::vector<std::string>> read_texts(wire::Reader& r) {
  return read_list<std::string>(r, [&] { return r.text(); });
}

void write_opt_text(wire::Writer& w, const std::optional<std::string>& v) {
  w.option_tag(v.has_value());
  if (v) w.text(*v);
}
void write_opt_u64(wire::Writer& w, const std::optional<std::uint64_t>& v) {
  w.option_tag(v.has_value());
  if (v) w.varint(*v);
}
void write_texts(wire::Writer& w, const std::vector<std::string>& v) {
  // The count goes first as a varint, matching the count that read_list expects.
  w.varint(v.size());
  for (const auto& s : v) w.text(s);
}

// Unwraps a DecodeResult into `dst`, returning the error from the enclosing function.
#define QM_TRY_ASSIGN(dst, expr)                          \
  do {                                                    \
    auto qm_r = (expr);                                   \
    if (!qm_r) return std::unexpected(qm_r.error());      \
    dst = std::move(*qm_r);                               \
  } while (0)

}  // namespace

std::string PayloadIntegrity::debug() const {
  switch (kind) {
    case Kind::Ok:
      return "Ok";
    case Kind::SizeMismatch:
      return fmt::format("SizeMismatch {{ declared: {}, actual: {} }}", declared, actual);
    case Kind::HashMismatch:
      return fmt::format("HashMismatch {{ declared: {}, actual: {} }}", declared, actual);
  }
  return "Ok";
}

Bytes PexIdentity::serialize() const {
  wire::Writer w;
  wire::write(w, *this);
  return w.take();
}

DecodeResult<PexIdentity> PexIdentity::deserialize(ByteView bytes) {
  wire::Reader r(bytes);
  return wire::read_pex_identity(r);
}

namespace wire {

void Writer::varint(std::uint64_t v) {
  // Seven bits per byte, lowest first, with the high bit marking that more bytes follow: 300 is
  // written as AC 02.
  while (v >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::text(std::string_view s) {
  // The prefix is the length in bytes, not in characters.
  varint(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::be_u32(std::uint32_t v) {
  // Most significant byte first: 258 becomes 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
}

DecodeResult<std::uint8_t> Reader::u8() {
  if (remaining() < 1) return unexpected_end();
  return in_[pos_++];
}

DecodeResult<bool> Reader::boolean() {
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  // Only 0 and 1 are valid; any other byte is an error rather than being read as true.
  if (*b > 1) return fail(DecodeErrorKind::InvalidBool, "invalid bool value: {}", *b);
  return *b == 1;
}

DecodeResult<std::uint64_t> Reader::varint(int max_bytes, std::uint8_t last_byte_max, std::string_view type) {
  std::uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (remaining() < 1) return unexpected_end();
    std::uint8_t b = in_[pos_++];
    // The byte limit and the last-byte cap bound the value to the target width: 5 bytes with at
    // most 0x0F gives 28+4 = 32 bits, and 10 bytes with at most 0x01 gives 63+1 = 64 bits.
    // Non-minimal forms such as 80 00 for zero are accepted.
    if (i == max_bytes - 1 && b > last_byte_max) {
      return fail(DecodeErrorKind::VarintOverflow, "varint too long for {}", type);
    }
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  // Unreachable: the last byte either ends the number or exceeds its limit.
  return fail(DecodeErrorKind::VarintOverflow, "varint too long for {}", type);
}

DecodeResult<std::uint32_t> Reader::u32() {
  auto v = varint(5, 0x0F, "u32");
  if (!v) return std::unexpected(v.error());
  // The cast keeps every bit because the last-byte cap already limits the value to 32 bits.
  return static_cast<std::uint32_t>(*v);
}

DecodeResult<std::uint64_t> Reader::u64() { return varint(10, 0x01, "u64"); }

DecodeResult<std::string> Reader::text() {
  auto len = u64();
  if (!len) return std::unexpected(len.error());
  // The length is checked against the remaining bytes before the view is formed, so a large length
  // gives UnexpectedEnd without reading past the input.
  if (*len > remaining()) return unexpected_end();
  std::string_view s(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<std::size_t>(*len));
  if (!is_valid_utf8(s)) return fail(DecodeErrorKind::InvalidUtf8, std::string("invalid UTF-8 in text"));
  // The position moves past the text only after the UTF-8 check succeeds.
  pos_ += s.size();
  return std::string(s);
}

DecodeResult<bool> Reader::option_tag() {
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return fail(DecodeErrorKind::InvalidOptionTag, "invalid option tag: {}", *b);
  return *b == 1;
}

DecodeResult<std::uint64_t> Reader::list_count(std::size_t element_size, std::size_t* reserve) {
  auto count = u64();
  if (!count) return std::unexpected(count.error());
  *reserve = 0;
  // No reservation when the count exceeds the remaining bytes; otherwise it is capped at 1 MiB
  // divided by the element size, so a count of 100000 elements of 32 bytes reserves 32768.
  if (*count <= remaining()) {
    *reserve = static_cast<std::size_t>(
        std::min<std::uint64_t>(*count, kMaxReserveBytes / std::max<std::size_t>(element_size, 1)));
  }
  return *count;
}

void write(Writer& w, const PexSource& card) {
  // The order endpoint, name, relay, addresses, last seen must match read_pex_source.
  w.text(card.endpoint_hex);
  w.text(card.name);
  write_opt_text(w, card.relay_url);
  write_texts(w, card.direct_addrs);
  w.varint(card.last_seen_secs);
}

void write(Writer& w, const PexIdentity& card) {
  // The order must match read_pex_identity; node_id is written as a plain varint, not an option.
  w.text(card.name);
  write_opt_text(w, card.relay_url);
  write_texts(w, card.direct_addrs);
  w.varint(card.issued_at_secs);
  w.varint(card.node_id);
  w.text(card.device_id);
  write_opt_text(w, card.device_type);
}

DecodeResult<PexSource> read_pex_source(Reader& r) {
  PexSource c;
  QM_TRY_ASSIGN(c.endpoint_hex, r.text());
  QM_TRY_ASSIGN(c.name, r.text());
  QM_TRY_ASSIGN(c.relay_url, read_opt_text(r));
  QM_TRY_ASSIGN(c.direct_addrs, read_texts(r));
  QM_TRY_ASSIGN(c.last_seen_secs, r.u64());
  return c;
}

DecodeResult<PexIdentity> read_pex_identity(Reader& r) {
  PexIdentity c;
  QM_TRY_ASSIGN(c.name, r.text());
  QM_TRY_ASSIGN(c.relay_url, read_opt_text(r));
  QM_TRY_ASSIGN(c.direct_addrs, read_texts(r));
  QM_TRY_ASSIGN(c.issued_at_secs, r.u64());
  QM_TRY_ASSIGN(c.node_id, r.u64());
  QM_TRY_ASSIGN(c.device_id, r.text());
  QM_TRY_ASSIGN(c.device_type, read_opt_text(r));
  return c;
}

void write(Writer& w, const ControlMessage& message) {
  // The variant index is written first as the tag, so the order of alternatives in
  // ControlMessage::Value fixes the tag numbers that read_control_message expects.
  w.varint(message.index());
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ControlMessage::Ping> || std::is_same_v<M, ControlMessage::Pong>) {
          w.varint(m.value);
        } else if constexpr (std::is_same_v<M, ControlMessage::PeerAnnounce>) {
          w.varint(m.entries.size());
          for (const auto& e : m.entries) {
            w.text(e.id);
            w.varint(e.value);
            write_opt_text(w, e.note);
          }
        } else if constexpr (std::is_same_v<M, ControlMessage::PeerRemoved>) {
          w.text(m.device);
          w.text(m.by);
          w.varint(m.ts);
        } else if constexpr (std::is_same_v<M, ControlMessage::PeerAddrs>) {
          w.varint(m.entries.size());
          for (const auto& e : m.entries) write(w, e);
        } else if constexpr (std::is_same_v<M, ControlMessage::PeerRemovedV2>) {
          w.text(m.device);
          w.text(m.by);
          w.varint(m.ts_ms);
          write_opt_u64(w, m.victim_node_id);
          write_texts(w, m.addrs);
        } else {
          write(w, m.card);
        }
      },
      message.value);
}

DecodeResult<ControlMessage> read_control_message(Reader& r) {
  // The tag is read as a u32 even though the writer emits it as a plain varint; only 0 to 6 are
  // accepted.
  auto index = r.u32();
  if (!index) return std::unexpected(index.error());
  switch (*index) {
    case 0: {
      ControlMessage::Ping m;
      QM_TRY_ASSIGN(m.value, r.u64());
      return ControlMessage{m};
    }
    case 1: {
      ControlMessage::Pong m;
      QM_TRY_ASSIGN(m.value, r.u64());
      return ControlMessage{m};
    }
    case 2: {
      ControlMessage::PeerAnnounce m;
      QM_TRY_ASSIGN(m.entries, read_list<PeerAnnounceInfo>(r, [&]() -> DecodeResult<PeerAnnounceInfo> {
                      PeerAnnounceInfo e;
                      QM_TRY_ASSIGN(e.id, r.text());
                      QM_TRY_ASSIGN(e.value, r.u64());
                      QM_TRY_ASSIGN(e.note, read_opt_text(r));
                      return e;
                    }));
      return ControlMessage{std::move(m)};
    }
    case 3: {
      ControlMessage::PeerRemoved m;
      QM_TRY_ASSIGN(m.device, r.text());
      QM_TRY_ASSIGN(m.by, r.text());
      QM_TRY_ASSIGN(m.ts, r.u64());
      return ControlMessage{std::move(m)};
    }
    case 4: {
      ControlMessage::PeerAddrs m;
      QM_TRY_ASSIGN(m.entries, read_list<PexSource>(r, [&] { return read_pex_source(r); }));
      return ControlMessage{std::move(m)};
    }
    case 5: {
      ControlMessage::PeerRemovedV2 m;
      QM_TRY_ASSIGN(m.device, r.text());
      QM_TRY_ASSIGN(m.by, r.text());
      QM_TRY_ASSIGN(m.ts_ms, r.u64());
      QM_TRY_ASSIGN(m.victim_node_id, read_opt_u64(r));
      QM_TRY_ASSIGN(m.addrs, read_texts(r));
      return ControlMessage{std::move(m)};
    }
    case 6: {
      ControlMessage::PexIdentity m;
      QM_TRY_ASSIGN(m.card, read_pex_identity(r));
      return ControlMessage{std::move(m)};
    }
    default:
      // Any tag beyond the seven known variants is rejected rather than skipped, since its body
      // length is not known.
      return fail(DecodeErrorKind::InvalidVariant, "variant index out of range: {}", *index);
  }
}

Bytes encode_header_body(const ContentHeader& h) {
  Writer w;
  w.text(h.content_type);
  w.text(h.name);
  w.varint(h.size);
  w.varint(h.hash);
  w.text(h.compression);
  w.varint(h.origin);
  // hops is a single raw byte; the fields after it are optional, and announce_flag is an option
  // tag followed by a bool byte.
  w.u8(h.hops);
  write_opt_text(w, h.optional_text);
  write_opt_u64(w, h.group_fp);
  write_opt_u64(w, h.sent_at_ms);
  w.option_tag(h.announce_flag.has_value());
  if (h.announce_flag) w.boolean(*h.announce_flag);
  return w.take();
}

Bytes encode_header(const ContentHeader& header) {
  auto body = encode_header_body(header);
  Writer w;
  // The body length goes in front as 4 big-endian bytes, truncated to 32 bits by the cast.
  w.be_u32(static_cast<std::uint32_t>(body.size()));
  auto out = w.take();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

namespace {

DecodeResult<ContentHeader> decode_header_fields(ByteView body, int fields) {
  Reader r(body);
  ContentHeader h;
  QM_TRY_ASSIGN(h.content_type, r.text());
  QM_TRY_ASSIGN(h.name, r.text());
  QM_TRY_ASSIGN(h.size, r.u64());
  QM_TRY_ASSIGN(h.hash, r.u64());
  QM_TRY_ASSIGN(h.compression, r.text());
  QM_TRY_ASSIGN(h.origin, r.u64());
  QM_TRY_ASSIGN(h.hops, r.u8());
  QM_TRY_ASSIGN(h.optional_text, read_opt_text(r));
  QM_TRY_ASSIGN(h.group_fp, read_opt_u64(r));
  // The two trailing fields are read only when asked for; bytes left after the last requested
  // field are not checked.
  if (fields >= 10) QM_TRY_ASSIGN(h.sent_at_ms, read_opt_u64(r));
  if (fields >= 11) QM_TRY_ASSIGN(h.announce_flag, read_option<bool>(r, [&] { return r.boolean(); }));
  return h;
}

}  // namespace

DecodeResult<ContentHeader> decode_header_body(ByteView body) {
  DecodeResult<ContentHeader> result = unexpected_end();
  // Tries the longest layout first and falls back only on UnexpectedEnd. A 9-field body runs out
  // at the sent_at tag under 11 and 10 fields and then reads under 9, while any other error is
  // returned at once.
  for (int fields : {11, 10, 9}) {
    result = decode_header_fields(body, fields);
    if (result || result.error().kind != DecodeErrorKind::UnexpectedEnd) break;
  }
  return result;
}

Bytes encode_control_message(const ControlMessage& message) {
  Writer w;
  write(w, message);
  return w.take();
}

Bytes encode_control_frame(const ControlMessage& message) {
  auto body = encode_control_message(message);
  Writer w;
  // The frame is the type byte, 4 length bytes and the body, so its header is 5 bytes.
  w.u8(kControlFrame);
  w.be_u32(static_cast<std::uint32_t>(body.size()));
  auto out = w.take();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::expected<ControlMessage, std::string> decode_control_frame(ByteView frame) {
  // Five bytes are the least a frame can have; a zero-length body then fails inside
  // read_control_message when it tries to read the tag.
  if (frame.size() <= 4) return std::unexpected(std::string("control frame too short"));
  if (frame[0] != kControlFrame) {
    return std::unexpected(fmt::format("not a control frame: type=0x{:02x}", frame[0]));
  }
  std::uint64_t len = (std::uint64_t{frame[1]} << 24) | (std::uint64_t{frame[2]} << 16) |
                      (std::uint64_t{frame[3]} << 8) | std::uint64_t{frame[4]};
  // len comes from 4 bytes, so len + 5 cannot overflow in 64 bits. A length of 3 needs 8 bytes,
  // and bytes after the body are ignored.
  if (frame.size() < len + 5) {
    return std::unexpected(fmt::format("control frame truncated: need {} have {}", len + 5, frame.size()));
  }
  Reader r(frame.subspan(5, static_cast<std::size_t>(len)));
  auto message = read_control_message(r);
  if (!message) return std::unexpected(fmt::format("compact decode: {}", message.error().message));
  return std::move(*message);
}

Bytes encode_removed_victim_extra(const RemovedVictimExtra& extra) {
  Writer w;
  // Same layout as the last two fields of PeerRemovedV2.
  write_opt_u64(w, extra.victim_node_id);
  write_texts(w, extra.addrs);
  return w.take();
}

RemovedVictimExtra decode_removed_victim_extra(ByteView bytes) {
  // Empty input or any decode failure gives the default, with no node id and no addresses, and
  // partial results are dropped.
  if (bytes.empty()) return {};
  Reader r(bytes);
  auto victim = read_opt_u64(r);
  if (!victim) return {};
  auto addrs = read_texts(r);
  if (!addrs) return {};
  return RemovedVictimExtra{*victim, std::move(*addrs)};
}

}  // namespace wire
}  // namespace quillmet::p2p::v2

#undef QM_TRY_ASSIGN
