#pragma once
// The error every sender and reader of the peer sync protocol reports with, and the form in
// which a receiver's verdict code travels inside it.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quillmet::p2p::v2::sync_protocol {

enum class SyncErrorKind {
  Quic,                // "QUIC: {}"
  TooLarge,            // "too large: {} bytes"
  Timeout,             // "timeout"
  InvalidHeader,       // "invalid header: {}"
  InvalidControl,      // "invalid control: {}"
  UnknownMessageType,  // "unknown message type: 0x{:x}"
  Connection,          // "connection: {}"
};

// Not Error<Kind>: receivers act on the byte count of TooLarge and the type byte of
// UnknownMessageType, so the carried values are kept beside the display text.
struct SyncError {
  SyncErrorKind kind = SyncErrorKind::Quic;
  std::string detail;       // Quic, InvalidHeader, InvalidControl, Connection
  std::uint64_t value = 0;  // TooLarge: bytes; UnknownMessageType: the type byte

  static SyncError quic(std::string text) { return {SyncErrorKind::Quic, std::move(text), 0}; }
  static SyncError too_large(std::uint64_t bytes) { return {SyncErrorKind::TooLarge, {}, bytes}; }
  static SyncError timeout() { return {SyncErrorKind::Timeout, {}, 0}; }
  static SyncError invalid_header(std::string text) { return {SyncErrorKind::InvalidHeader, std::move(text), 0}; }
  static SyncError invalid_control(std::string text) { return {SyncErrorKind::InvalidControl, std::move(text), 0}; }
  static SyncError unknown_message_type(std::uint8_t type) { return {SyncErrorKind::UnknownMessageType, {}, type}; }
  static SyncError connection(std::string text) { return {SyncErrorKind::Connection, std::move(text), 0}; }

  // The display text.
  std::string text() const;
  bool operator==(const SyncError&) const = default;
};

// The text a receiver's code travels as; classification reads the code back out of it.
inline constexpr std::string_view kStreamResetMarker = "stream reset by peer: error ";

// `Quic` carrying "stream reset by peer: error {code}".
SyncError peer_verdict_error(std::uint64_t code);

}  // namespace quillmet::p2p::v2::sync_protocol

template <>
struct fmt::formatter<quillmet::p2p::v2::sync_protocol::SyncError> : fmt::formatter<std::string> {
  auto format(const quillmet::p2p::v2::sync_protocol::SyncError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
