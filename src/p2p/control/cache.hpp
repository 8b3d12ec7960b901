#pragma once
// Records handed to the user interfaces.

#include <string>
#include <vector>

namespace quillmet::p2p::control {

// One local network interface as the user interfaces show it.
struct NetworkInterface {
  std::string name;
  std::string address;
  std::string interface_type;  // "wifi", "ethernet", "vpn" or "other"

  static std::vector<std::string> extract_addresses(const std::vector<NetworkInterface>& list);

  bool operator==(const NetworkInterface&) const = default;
};

}  // namespace quillmet::p2p::control
