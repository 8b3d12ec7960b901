/*
 * Turns UriProcessError values into the messages the user sees, and maps share-URI parse failures
 * onto them.
 */
#include "p2p/v2/uri_processor.hpp"

#include <fmt/format.h>

namespace quillmet::p2p::v2::uri_processor {

std::string format_uri_error(const UriProcessError& e) {
  switch (e.kind) {
    case UriProcessErrorKind::Invalid: return fmt::format("Invalid URI: {}", e.reason);
    case UriProcessErrorKind::Expired: return "URI expired. Ask peer for a new one.";
    case UriProcessErrorKind::InvalidSignature: return "Invalid signature (tampered?)";
    case UriProcessErrorKind::MissingSignature: return "Missing signature";
    case UriProcessErrorKind::NoAddresses: return "URI has no addresses";
    case UriProcessErrorKind::SelfPeer: return "Cannot add self as peer";
    case UriProcessErrorKind::NoReachableAddress: return fmt::format("No reachable address (tried {})", e.tried);
  }
  // Reached only for a value outside the enumerators, which gives an empty message.
  return {};
}

UriProcessError from_parse_error(const UriParseError& e) {
  // The Expired text is fixed, so the parser's message is dropped; every other parse failure keeps
  // it as the reason.
  if (e.kind == UriParseErrorKind::Expired) return UriProcessError{UriProcessErrorKind::Expired, {}, 0};
  return UriProcessError{UriProcessErrorKind::Invalid, e.message, 0};
}

}  // namespace quillmet::p2p::v2::uri_processor
