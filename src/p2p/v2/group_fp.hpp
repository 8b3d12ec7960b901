#pragma once
// The 64-bit group fingerprint with which items are tagged, so that a receiver can tell whether
// the sender belongs to its own group. Identical on every machine for the same token.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmet::p2p::v2::group_fp {

// 0 without a token or for an empty one; else the first 8 bytes of SHA-256(token), big-endian.
std::uint64_t group_fingerprint(std::optional<std::string_view> token);

}  // namespace quillmet::p2p::v2::group_fp
