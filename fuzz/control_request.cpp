// A control-socket request as a local client sends it: parsing never fails hard, and a command
// read from a line writes back to a line that reads as the same command.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"
#include "content.hpp"
#include "p2p/control/control_socket.hpp"

using namespace quillmet::p2p::control;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The server reads only the first line and only valid UTF-8.
  input = input.substr(0, input.find('\n'));
  if (!quillmet::is_valid_utf8(input)) return 0;
  auto parsed = control_socket::parse_request_line(quillmet::text::trim(input));
  const auto* command = std::get_if<ControlCommand>(&parsed);
  if (!command) return 0;
  auto line = command::serialize_control_command_wire(*command);
  if (!line) std::abort();
  if (control_socket::parse_request_line(*line) != parsed) std::abort();
  return 0;
}
