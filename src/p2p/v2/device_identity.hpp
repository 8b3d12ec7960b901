#pragma once
// The installation's persistent device id: a random UUID kept in "~/.quillmet/device_id",
// read or created once per process.

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmet::p2p::v2::device_identity {

// Never fails: an unreadable or invalid file gives a new id (stored when possible).
std::string load_or_generate_device_id();

// The standard UUID text forms: 32 hex digits, 8-4-4-4-12, either in braces, "urn:uuid:" form.
bool is_uuid_text(std::string_view s);
std::string new_v4_uuid();

// Tests only: forget the cached id so the next call reads the file again.
void reset_cache_for_test();

}  // namespace quillmet::p2p::v2::device_identity
