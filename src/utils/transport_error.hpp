#pragma once
// The error of the ssh/scp transport. The command runner produces the transfer-failed and
// timed-out kinds; the display texts of every kind are kept together here.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "common/error.hpp"

namespace quillmet {

enum class TransportErrorKind {
  ToolsNotFound,     // "ssh/scp not found"
  ConnectionFailed,  // "connection failed: {}"
  TransferFailed,    // "transfer failed: {}"
  InvalidRemote,     // "invalid remote format: {}. Expected: user@host:/path"
  InvalidHost,       // "invalid host: {}"
  InvalidPath,       // "invalid path: {}"
  Timeout,           // "command timed out after {} seconds"
};

using TransportError = Error<TransportErrorKind>;

namespace transport_error {

inline TransportError tools_not_found() { return {TransportErrorKind::ToolsNotFound, "ssh/scp not found"}; }
inline TransportError connection_failed(std::string_view why) {
  return {TransportErrorKind::ConnectionFailed, fmt::format("connection failed: {}", why)};
}
inline TransportError transfer_failed(std::string_view why) {
  return {TransportErrorKind::TransferFailed, fmt::format("transfer failed: {}", why)};
}
inline TransportError invalid_remote(std::string_view remote) {
  return {TransportErrorKind::InvalidRemote,
          fmt::format("invalid remote format: {}. Expected: user@host:/path", remote)};
}
inline TransportError invalid_host(std::string_view why) {
  return {TransportErrorKind::InvalidHost, fmt::format("invalid host: {}", why)};
}
inline TransportError invalid_path(std::string_view why) {
  return {TransportErrorKind::InvalidPath, fmt::format("invalid path: {}", why)};
}
inline TransportError timeout(std::uint64_t seconds) {
  return {TransportErrorKind::Timeout, fmt::format("command timed out after {} seconds", seconds)};
}

}  // namespace transport_error
}  // namespace quillmet
