// The heartbeat, clean-marker and crash-report files are read back from disk at start-up.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "diagnostics/heartbeat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace quillmet::diagnostics::heartbeat;
  if (auto s = parse_snapshot(text)) {
    // What was accepted must serialise and read back the same.
    if (parse_snapshot(to_json(*s)) != s) __builtin_trap();
  }
  (void)parse_marker(text);
  (void)parse_report(text);
  return 0;
}
