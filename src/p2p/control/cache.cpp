#include "p2p/control/cache.hpp"

namespace quillmet::p2p::control {

std::vector<std::string> NetworkInterface::extract_addresses(const std::vector<NetworkInterface>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& i : list) out.push_back(i.address);
  return out;
}

}  // namespace quillmet::p2p::control
