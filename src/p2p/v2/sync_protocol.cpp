/*
 * Renders each SyncError kind as its display text and wraps a receiver's verdict code in a Quic
 * error.
 */
#include "p2p/v2/sync_protocol.hpp"

namespace quillmet::p2p::v2::sync_protocol {

std::string SyncError::text() const {
  switch (kind) {
    case SyncErrorKind::Quic:
      return "QUIC: " + detail;
    case SyncErrorKind::TooLarge:
      return fmt::format("too large: {} bytes", value);
    case SyncErrorKind::Timeout:
      return "timeout";
    case SyncErrorKind::InvalidHeader:
      return "invalid header: " + detail;
    case SyncErrorKind::InvalidControl:
      return "invalid control: " + detail;
    case SyncErrorKind::UnknownMessageType:
      return fmt::format("unknown message type: 0x{:x}", value);
    case SyncErrorKind::Connection:
      return "connection: " + detail;
  }
  // Reached only for a kind outside the enumerators.
  return detail;
}

SyncError peer_verdict_error(std::uint64_t code) {
  // Code 7 displays as "QUIC: stream reset by peer: error 7".
  return SyncError::quic(fmt::format("{}{}", kStreamResetMarker, code));
}

}  // namespace quillmet::p2p::v2::sync_protocol
