#pragma once
// Fire-and-forget error reports to the group's hub ("{hub}/api/relay/errors"), at most 30 per
// hour. Nothing is sent until the daemon's first hub-client start has configured the reporter.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmet::error_reporter {

struct Config {
  std::string hub_base_url;
  std::string group_token;  // sent only in the "X-Group-Token" header
  std::string node_id;      // lower-case hexadecimal
  std::string device_id;
};

inline constexpr std::uint64_t kMaxPerWindow = 30;
inline constexpr std::uint64_t kWindowSecs = 3600;
inline constexpr std::size_t kMaxMessageBytes = 500;

// Set once per process; a later call is dropped. Returns whether this call set it.
bool configure(Config config);

// Checks the configuration and the rate window and, when both allow, sends the report in the
// background. Never blocks on the network, never fails, never logs.
void report(std::string_view error_type, std::string_view message);

// The JSON body (keys sorted), with the message cut to 500 bytes on a character boundary.
std::string report_body(const Config& config, std::string_view error_type, std::string_view message);
// At most `max` bytes of UTF-8 text, never splitting a character.
std::string_view truncate_utf8(std::string_view text, std::size_t max);

// Tests only: unconfigured, fresh window.
void reset_for_test();

}  // namespace quillmet::error_reporter
