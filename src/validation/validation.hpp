#pragma once
// Checks between outside text and a command line or a file-system path: remotes for the SSH
// copy tools (nothing in them may act as a shell metacharacter, an option or a path escape),
// and the reduction of a sender's file name to one safe base name.

#include <expected>
#include <string>
#include <string_view>

#include "utils/transport_error.hpp"

namespace quillmet::validation {

std::expected<void, TransportError> validate_host(std::string_view host);
std::expected<void, TransportError> validate_hostname(std::string_view name);
std::expected<void, TransportError> validate_remote(std::string_view remote);

// A sender's file name reduced to one safe base name; never empty, never fails.
std::string safe_received_basename(std::string_view name);

}  // namespace quillmet::validation
