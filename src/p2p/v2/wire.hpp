#pragma once
// The bytes two daemons exchange on "quillmet/sync/1": the compact body encoding (LEB128
// varints, option/bool tags, variant indices), the content and control frames and the cards
// they carry. Pure functions over bytes: every reader of a peer's bytes returns an error,
// never trusts a count for memory and never reads past its input.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace quillmet::p2p::v2 {

// Errors of the compact decoder. Their texts only ever appear inside the invalid-header and
// invalid-control errors.
enum class DecodeErrorKind {
  UnexpectedEnd,     // "unexpected end of input"
  InvalidBool,       // "invalid bool value: {}"
  InvalidOptionTag,  // "invalid option tag: {}"
  VarintOverflow,    // "varint too long for u32" / "varint too long for u64"
  InvalidUtf8,       // "invalid UTF-8 in text"
  InvalidVariant,    // "variant index out of range: {}"
};
using DecodeError = Error<DecodeErrorKind>;
template <class T>
using DecodeResult = Result<T, DecodeErrorKind>;

inline constexpr std::uint8_t kContentFrame = 0x01;
inline constexpr std::uint8_t kControlFrame = 0x02;
inline constexpr std::uint8_t kFileFrame = 0x03;
inline constexpr std::uint8_t kChunkedContentFrame = 0x04;
// Largest encoded header or control body the serving side reads.
inline constexpr std::uint32_t kMaxFrameHeaderLen = 4096;

struct ContentHeader {
  std::string content_type;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t hash = 0;  // 0: not checked
  std::string compression = "none";
  std::uint64_t origin = 0;
  std::uint8_t hops = 0;
  std::optional<std::string> optional_text;
  std::optional<std::uint64_t> group_fp;
  std::optional<std::uint64_t> sent_at_ms;
  std::optional<bool> announce_flag;

  ContentHeader clone() const { return *this; }
  bool operator==(const ContentHeader&) const = default;
};

// Carried by a message nobody in this system sends; decoded only to be ignored.
struct PeerAnnounceInfo {
  std::string id;
  std::uint64_t value = 0;
  std::optional<std::string> note;
  bool operator==(const PeerAnnounceInfo&) const = default;
};

struct PexSource {
  std::string endpoint_hex;
  std::string name;
  std::optional<std::string> relay_url;
  std::vector<std::string> direct_addrs;
  std::uint64_t last_seen_secs = 0;  // 0: unknown
  bool operator==(const PexSource&) const = default;
};

struct PexIdentity {
  std::string name;
  std::optional<std::string> relay_url;
  std::vector<std::string> direct_addrs;
  std::uint64_t issued_at_secs = 0;
  std::uint64_t node_id = 0;
  std::string device_id;  // empty: unknown
  std::optional<std::string> device_type;

  Bytes serialize() const;
  static DecodeResult<PexIdentity> deserialize(ByteView bytes);
  PexIdentity clone() const { return *this; }
  bool operator==(const PexIdentity&) const = default;
};

struct ControlMessage {
  struct Ping {
    std::uint64_t value = 0;
    bool operator==(const Ping&) const = default;
  };
  struct Pong {
    std::uint64_t value = 0;
    bool operator==(const Pong&) const = default;
  };
  struct PeerAnnounce {
    std::vector<PeerAnnounceInfo> entries;
    bool operator==(const PeerAnnounce&) const = default;
  };
  struct PeerRemoved {
    std::string device;
    std::string by;
    std::uint64_t ts = 0;  // Unix seconds
    bool operator==(const PeerRemoved&) const = default;
  };
  struct PeerAddrs {
    std::vector<PexSource> entries;
    bool operator==(const PeerAddrs&) const = default;
  };
  struct PeerRemovedV2 {
    std::string device;
    std::string by;
    std::uint64_t ts_ms = 0;
    std::optional<std::uint64_t> victim_node_id;
    std::vector<std::string> addrs;
    bool operator==(const PeerRemovedV2&) const = default;
  };
  struct PexIdentity {
    v2::PexIdentity card;
    bool operator==(const PexIdentity&) const = default;
  };

  // Alternatives in wire order: the index is the variant index on the wire.
  using Value = std::variant<Ping, Pong, PeerAnnounce, PeerRemoved, PeerAddrs, PeerRemovedV2, PexIdentity>;
  Value value;

  std::size_t index() const { return value.index(); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  ControlMessage clone() const { return *this; }
  bool operator==(const ControlMessage&) const = default;
};

// The result of checking a received payload against its header.
struct PayloadIntegrity {
  enum class Kind { Ok, SizeMismatch, HashMismatch };
  Kind kind = Kind::Ok;
  std::uint64_t declared = 0;
  std::uint64_t actual = 0;

  static PayloadIntegrity ok() { return {}; }
  static PayloadIntegrity size_mismatch(std::uint64_t declared, std::uint64_t actual) {
    return {Kind::SizeMismatch, declared, actual};
  }
  static PayloadIntegrity hash_mismatch(std::uint64_t declared, std::uint64_t actual) {
    return {Kind::HashMismatch, declared, actual};
  }
  // "Ok", or "SizeMismatch { declared: 10, actual: 9 }".
  std::string debug() const;
  bool operator==(const PayloadIntegrity&) const = default;
};

// What a removal item built from a PeerRemovedV2 carries as its payload.
struct RemovedVictimExtra {
  std::optional<std::uint64_t> victim_node_id;
  std::vector<std::string> addrs;
  bool operator==(const RemovedVictimExtra&) const = default;
};

namespace wire {

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void varint(std::uint64_t v);
  void text(std::string_view s);
  void option_tag(bool present) { out_.push_back(present ? 1 : 0); }
  void be_u32(std::uint32_t v);

  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}

  DecodeResult<std::uint8_t> u8();
  DecodeResult<bool> boolean();
  DecodeResult<std::uint32_t> u32();
  DecodeResult<std::uint64_t> u64();
  DecodeResult<std::string> text();
  // True when the value follows.
  DecodeResult<bool> option_tag();
  // A list count, and how many elements may be reserved for it up front: none when fewer
  // bytes remain than the count says, never more than 1 MiB worth of `element_size`.
  DecodeResult<std::uint64_t> list_count(std::size_t element_size, std::size_t* reserve);

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  DecodeResult<std::uint64_t> varint(int max_bytes, std::uint8_t last_byte_max, std::string_view type);
  ByteView in_;
  std::size_t pos_ = 0;
};

void write(Writer& w, const PexSource& card);
void write(Writer& w, const PexIdentity& card);
void write(Writer& w, const ControlMessage& message);
DecodeResult<PexSource> read_pex_source(Reader& r);
DecodeResult<PexIdentity> read_pex_identity(Reader& r);
DecodeResult<ControlMessage> read_control_message(Reader& r);

// The encoded header alone (always the full 11-field form).
Bytes encode_header_body(const ContentHeader& header);
// The header's u32 big-endian length followed by its encoding.
Bytes encode_header(const ContentHeader& header);
// Decodes the 11-field form, falling back to the 10- and 9-field forms when the bytes end
// early; missing fields read as absent, bytes after the last field are ignored.
DecodeResult<ContentHeader> decode_header_body(ByteView body);

Bytes encode_control_message(const ControlMessage& message);
// 0x02, the u32 big-endian body length, the body.
Bytes encode_control_frame(const ControlMessage& message);
// Decodes a whole control frame as received; the error is a text for the invalid-control error.
std::expected<ControlMessage, std::string> decode_control_frame(ByteView frame);

Bytes encode_removed_victim_extra(const RemovedVictimExtra& extra);
// Never fails: anything undecodable reads as no node id and no addresses.
RemovedVictimExtra decode_removed_victim_extra(ByteView bytes);

}  // namespace wire
}  // namespace quillmet::p2p::v2
