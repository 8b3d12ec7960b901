/*
 * Reads exact byte counts from a receive half and parses the length-prefixed content header,
 * turning stream failures into sync errors. read_exact gathers pieces until n bytes have arrived.
 * read_header_exact wraps that in a timeout and maps its errors. read_content_header reads a
 * 4-byte big-endian length, bounds it, reads and decodes the body, then checks the declared
 * payload size.
 */
#include "p2p/v2/frame_reader.hpp"

#include "logging/log.hpp"
#include "rt/time.hpp"

namespace quillmet::p2p::v2 {

namespace {
constexpr logging::Target kLog{"quillmet::p2p::v2::frame_reader"};
}

rt::Task<std::expected<Bytes, StreamReadError>> RecvHalf::read_exact(std::size_t n) {
  Bytes out;
  // A zero n returns an empty buffer without reading; each request asks only for the bytes still
  // missing.
  while (out.size() < n) {
    auto piece = co_await read(n - out.size());
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    // An empty piece is the clean end of the stream; the message says how far the read got, such
    // as "after 3 of 4 bytes", and carries no reset code.
    if (piece->empty()) {
      co_return std::unexpected(
          StreamReadError{fmt::format("stream finished early after {} of {} bytes", out.size(), n), std::nullopt});
    }
    // A misbehaving implementation must not make us hold more than was asked for.
    auto take = std::min(piece->size(), n - out.size());
    out.insert(out.end(), piece->begin(), piece->begin() + static_cast<std::ptrdiff_t>(take));
  }
  co_return out;
}

rt::Task<std::expected<Bytes, sync_protocol::SyncError>> read_header_exact(RecvHalf& stream, std::size_t n,
                                                                          std::string_view peer,
                                                                          std::string_view label) {
  // rt::timeout yields nothing on expiry; otherwise it carries read_exact's own result, which is
  // checked next.
  auto got = co_await rt::timeout(kHeaderReadTimeout, stream.read_exact(n));
  if (!got) {
    kLog.warn("Inbound sync header read timed out from {} while reading {}; inconclusive stream reset", peer, label);
    co_return std::unexpected(sync_protocol::SyncError::timeout());
  }
  // The stream error's reset code is dropped; only its text survives in the Quic error.
  if (!*got) co_return std::unexpected(sync_protocol::SyncError::quic(std::move(got->error().text)));
  co_return std::move(**got);
}

rt::Task<std::expected<ContentHeader, sync_protocol::SyncError>> read_content_header(RecvHalf& stream,
                                                                                    std::string_view peer,
                                                                                    std::uint64_t max_size) {
  auto len_bytes = co_await read_header_exact(stream, 4, peer, "content header length");
  if (!len_bytes) co_return std::unexpected(std::move(len_bytes.error()));
  const auto& b = *len_bytes;
  // Big-endian length: bytes 00 00 01 02 give 258.
  std::uint32_t len = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
                      std::uint32_t{b[3]};
  // Checked before the body read, so an oversized length is refused without reading or buffering
  // the body. Each of the two reads gets its own kHeaderReadTimeout.
  if (len > kMaxFrameHeaderLen) co_return std::unexpected(sync_protocol::SyncError::invalid_header("header too large"));
  auto body = co_await read_header_exact(stream, len, peer, "content header body");
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto header = wire::decode_header_body(*body);
  if (!header) co_return std::unexpected(sync_protocol::SyncError::invalid_header(header.error().message));
  // The payload size is checked against the caller's limit only after the header decodes, so a
  // malformed header reports invalid_header rather than too_large.
  if (header->size > max_size) co_return std::unexpected(sync_protocol::SyncError::too_large(header->size));
  co_return std::move(*header);
}

}  // namespace quillmet::p2p::v2
