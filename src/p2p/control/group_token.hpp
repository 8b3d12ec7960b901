#pragma once
// The group token: the shared secret that makes machines one group. Made here, recognised
// when it is the redacted placeholder the API shows, and replaced in settings.toml.

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace quillmet::p2p::control::settings {

// "qmgt_" followed by the 32 lower-case hex digits of a random version-4 UUID.
std::string generate_group_token();

// Held by every writer of the stored token from loading settings.toml until the write ends.
std::mutex& group_token_write_lock();

// Stores the trimmed token (refusing blanks and the redacted placeholder) and returns it.
std::expected<std::string, std::string> replace_group_token(std::string_view token);
// The same, then queues a hub reconnect with the stored token.
std::expected<std::string, std::string> replace_group_token_and_reconnect(std::string_view token);

}  // namespace quillmet::p2p::control::settings
