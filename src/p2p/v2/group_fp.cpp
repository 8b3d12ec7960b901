/*
 * Hashes the token with SHA-256 and folds the first eight digest bytes, most significant first,
 * into the fingerprint; no token gives 0.
 */
#include "p2p/v2/group_fp.hpp"

#include <openssl/sha.h>

namespace quillmet::p2p::v2::group_fp {

std::uint64_t group_fingerprint(std::optional<std::string_view> token) {
  if (!token || token->empty()) return 0;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token->data()), token->size(), digest);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
  return v;
}

}  // namespace quillmet::p2p::v2::group_fp
