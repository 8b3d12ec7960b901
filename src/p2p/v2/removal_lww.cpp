/*
 * Forwards to the runtime clock's Unix-millisecond reading.
 */
#include "p2p/v2/removal_lww.hpp"

#include "runtime_defaults.hpp"

namespace quillmet::p2p::v2::removal_lww {

std::uint64_t now_ms() { return runtime_defaults::now_unix_ms(); }

}  // namespace quillmet::p2p::v2::removal_lww
