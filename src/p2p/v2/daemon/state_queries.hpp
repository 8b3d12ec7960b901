#pragma once
// Who this node is: the persistent 64-bit node id.

#include <cstdint>
#include <filesystem>

namespace quillmet::p2p::v2::daemon::state_queries {

// The id stored as decimal text in "node_id" in the data folder; a missing, unreadable,
// non-numeric or zero id is replaced by a new one (clock nanoseconds XOR pid << 32), which is
// stored when possible. Never fails.
std::uint64_t load_or_generate_node_id();
// The same with the data folder given.
std::uint64_t load_or_generate_node_id_in(const std::filesystem::path& data_dir);

}  // namespace quillmet::p2p::v2::daemon::state_queries
