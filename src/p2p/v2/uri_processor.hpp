#pragma once
// Errors of adding a peer from a share URI, with the texts the user sees.

#include <cstdint>
#include <string>

#include "p2p/v2/uri.hpp"

namespace quillmet::p2p::v2 {

enum class UriProcessErrorKind {
  Invalid,             // "Invalid URI: {reason}"
  Expired,             // "URI expired. Ask peer for a new one."
  InvalidSignature,    // "Invalid signature (tampered?)"
  MissingSignature,    // "Missing signature"
  NoAddresses,         // "URI has no addresses"
  SelfPeer,            // "Cannot add self as peer"
  NoReachableAddress,  // "No reachable address (tried {tried})"
};

struct UriProcessError {
  UriProcessErrorKind kind{};
  std::string reason;      // Invalid only
  std::uint64_t tried = 0;  // NoReachableAddress only
  bool operator==(const UriProcessError&) const = default;
};

namespace uri_processor {

std::string format_uri_error(const UriProcessError& e);
// A URI that does not parse is invalid, not tampered: nothing was verified.
UriProcessError from_parse_error(const UriParseError& e);

}  // namespace uri_processor
}  // namespace quillmet::p2p::v2
