#pragma once
// Reading the fixed-size parts of an inbound frame from a stream's receive half. The codec
// itself stays free of I/O: these readers only see the small RecvHalf interface, which the
// endpoint layer's receive stream and test fakes implement.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "p2p/v2/sync_protocol.hpp"
#include "p2p/v2/wire.hpp"
#include "rt/asio.hpp"

namespace quillmet::p2p::v2 {

struct StreamReadError {
  std::string text;                        // the stream error's text
  std::optional<std::uint64_t> reset_code;  // when the peer reset the stream with a code
  bool operator==(const StreamReadError&) const = default;
};

class RecvHalf {
 public:
  virtual ~RecvHalf() = default;
  // Up to `max` bytes (at least one); an empty result is the clean end of the stream.
  virtual rt::Task<std::expected<Bytes, StreamReadError>> read(std::size_t max) = 0;
  // Exactly `n` bytes; an end before that is an error. The default reads in pieces.
  virtual rt::Task<std::expected<Bytes, StreamReadError>> read_exact(std::size_t n);
};

// One limit for the whole of a header read.
inline constexpr std::chrono::seconds kHeaderReadTimeout{5};
// The largest payload the serving side accepts.
inline constexpr std::uint64_t kMaxInboundContentSize = 209'715'200;

// Exactly `n` bytes within kHeaderReadTimeout: Timeout (after a warning naming peer and
// label) or Quic with the stream error's text.
rt::Task<std::expected<Bytes, sync_protocol::SyncError>> read_header_exact(RecvHalf& stream, std::size_t n,
                                                                          std::string_view peer,
                                                                          std::string_view label);

// The content header that follows the discriminator of a content or chunked content frame.
rt::Task<std::expected<ContentHeader, sync_protocol::SyncError>> read_content_header(RecvHalf& stream,
                                                                                    std::string_view peer,
                                                                                    std::uint64_t max_size);

}  // namespace quillmet::p2p::v2
