#pragma once
// The millisecond wall clock of removal records and of a stored peer's "added_at": a removal
// and a re-add are ordered by these stamps (the later one wins).

#include <cstdint>

namespace quillmet::p2p::v2::removal_lww {

// Whole milliseconds since the Unix epoch; 0 when the clock reads before 1970.
std::uint64_t now_ms();

}  // namespace quillmet::p2p::v2::removal_lww
