#pragma once
// When sync is paused, puts a saved item back on the clipboard in place of the sync-folder path
// that the clipboard may hold as text.

#include <cstdint>
#include <optional>

namespace quillmet::clipboard::restore {

// The content hash of what was written, or nothing when nothing was written.
std::optional<std::uint64_t> restore_clipboard_from_sync_path();

}  // namespace quillmet::clipboard::restore
