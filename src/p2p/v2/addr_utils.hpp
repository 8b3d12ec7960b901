#pragma once
// What an address text means for this machine: its host and port, whether it points here,
// whether it may be stored with a peer, whether a private address is reachable from here,
// and which own interfaces are routable. Text tests on the host part; nothing is resolved.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/socket_addr.hpp"
#include "p2p/control/cache.hpp"

namespace quillmet::p2p::v2::addr_utils {

struct InterfaceAddress {
  std::string name;  // as the system reports it
  net::IpAddr ip;
};

// The facts of the machine that classification reads; tests install their own.
class HostView {
 public:
  virtual ~HostView() = default;
  // Every interface address in the order reported; nothing when the enumeration fails.
  virtual std::optional<std::vector<InterfaceAddress>> interface_addresses() const = 0;
  virtual bool path_exists(const std::string& path) const = 0;
  virtual bool env_is_set(const std::string& name) const = 0;
};

std::shared_ptr<const HostView> host();
// Tests only: replace the machine's view (nullptr restores the real one); also drops the
// own-IP cache.
void install_host_for_test(std::shared_ptr<const HostView> view);

std::string_view extract_ip(std::string_view addr);
std::optional<std::uint16_t> extract_port(std::string_view addr);

std::vector<std::string> get_all_local_ips();
// Cached for 60 s.
std::vector<std::string> own_ips();

bool is_self_address(std::string_view addr, std::optional<std::uint16_t> own_port);
bool is_any_self_address(const std::vector<std::string>& addrs, std::optional<std::uint16_t> own_port);
bool is_persistable_address(std::string_view addr, std::optional<std::uint16_t> own_port);
bool is_reachable_private_address(std::string_view addr);
bool is_auto_generated_name(std::string_view name);

std::vector<control::NetworkInterface> get_routable_interfaces(std::uint16_t port);
std::vector<std::string> get_routable_addresses(std::uint16_t port);

}  // namespace quillmet::p2p::v2::addr_utils
