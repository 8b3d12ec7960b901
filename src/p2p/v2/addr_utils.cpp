/*
 * Answers questions about local and peer addresses: which texts name this machine, which may be
 * saved, which private IPv4 peers share a network with us, and which local interfaces are worth
 * advertising. Interface and environment data come through a replaceable HostView, which by
 * default reads getifaddrs, the filesystem and the environment; tests swap it with
 * install_host_for_test. The local IP list is cached for 60 seconds, and own_ips refreshes it on
 * the first call after expiry.
 */
#include "p2p/v2/addr_utils.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/global.hpp"
#include "common/text.hpp"
#include "logging/log.hpp"
#include "runtime_defaults.hpp"

namespace quillmet::p2p::v2::addr_utils {
namespace {

constexpr logging::Target kLog{"quillmet::p2p::v2::addr_utils"};
constexpr auto kOwnIpsMaxAge = std::chrono::seconds(60);

class SystemHost final : public HostView {
 public:
  // Keeps only IPv4 and IPv6 entries and skips other families and entries without an address. IPv4
  // bytes go into the first four bytes of the buffer. The getifaddrs list is freed once it has
  // been copied.
  std::optional<std::vector<InterfaceAddress>> interface_addresses() const override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (auto* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr) continue;
      InterfaceAddress row;
      row.name = i->ifa_name ? i->ifa_name : "";
      if (i->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        std::memcpy(row.ip.bytes.data(), &sin->sin_addr, 4);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        row.ip.v6 = true;
        std::memcpy(row.ip.bytes.data(), &sin6->sin6_addr, 16);
      } else {
        continue;
      }
      out.push_back(std::move(row));
    }
    ::freeifaddrs(list);
    return out;
  }
  bool path_exists(const std::string& path) const override {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  }
  bool env_is_set(const std::string& name) const override { return std::getenv(name.c_str()) != nullptr; }
};

Global<std::shared_ptr<const HostView>>& host_slot() {
  // Defaults to the live system view until a test installs another.
  static Global<std::shared_ptr<const HostView>> g([] { return std::shared_ptr<const HostView>(std::make_shared<SystemHost>()); });
  return g;
}

struct OwnIpsCache {
  std::vector<std::string> ips;
  runtime_defaults::Instant refreshed;
};

Global<OwnIpsCache>& own_ips_cache() {
  // Filled on first use, and its creation time starts the 60-second freshness window.
  static Global<OwnIpsCache> g([] { return OwnIpsCache{get_all_local_ips(), runtime_defaults::monotonic_now()}; });
  return g;
}

// Only these four texts count here; other hosts are checked against own_ips.
bool is_common_self_host(std::string_view h) {
  return h == "127.0.0.1" || h == "0.0.0.0" || h == "localhost" || h == "::1";
}

// The marker file or either environment variable counts as running in a container.
bool in_container() {
  auto h = host();
  return h->path_exists("/.dockerenv") || h->env_is_set("DOCKER_IN_DOCKER") || h->env_is_set("CONTAINER");
}

enum class Block { None, Ten, OneSevenTwo, OneNineTwo, Shared };

// Reads only the first two bytes, so callers pass IPv4 addresses. Example: 172.20.x.x has 20 &
// 0xF0 == 16 and lies in the 172.16/12 block, while 172.32.x.x does not. The 100.64/10 block
// covers 100.64 through 100.127.
Block block_of(const net::IpAddr& ip) {
  auto& b = ip.bytes;
  if (b[0] == 10) return Block::Ten;
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return Block::OneSevenTwo;
  if (b[0] == 192 && b[1] == 168) return Block::OneNineTwo;
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return Block::Shared;
  return Block::None;
}

// Takes a lower-cased name. "en0" counts as wifi, while other three-letter "en" names such as
// "en1" count as ethernet, because the wifi test runs first.
std::string_view interface_kind(const std::string& lower) {
  if (lower.starts_with("wlan") || lower.starts_with("wlp") || lower.starts_with("ath") || lower == "en0")
    return "wifi";
  if (lower.starts_with("eth") || lower.starts_with("enp") || lower.starts_with("eno") ||
      (lower.starts_with("en") && lower.size() == 3))
    return "ethernet";
  if (lower.starts_with("utun") || lower.starts_with("tun") || lower.starts_with("wg") || lower.starts_with("vpn"))
    return "vpn";
  return "other";
}

bool routable(const net::IpAddr& ip) {
  auto& b = ip.bytes;
  if (ip.is_v4()) {
    if (b[0] == 127) return false;
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    return true;
  }
  bool all_zero = true;
  for (std::size_t i = 0; i < 15; ++i) all_zero = all_zero && b[i] == 0;
  if (all_zero && (b[15] == 0 || b[15] == 1)) return false;  // "::" and "::1"
  if (b[0] == 0xFE && b[1] == 0x80) return false;
  if (b[0] == 0xFD) return false;
  return true;
}

}  // namespace

std::shared_ptr<const HostView> host() { return host_slot().get(); }

// A null view restores the system view. The own-IP cache is reset in both cases, so the next
// own_ips call reads from the new view.
void install_host_for_test(std::shared_ptr<const HostView> view) {
  if (view) {
    host_slot().set(std::move(view));
  } else {
    host_slot().reset_for_test();
  }
  own_ips_cache().reset_for_test();
}

std::string_view extract_ip(std::string_view addr) {
  if (addr.starts_with("iroh://")) return {};
  if (addr.starts_with("[")) {
    if (auto close = addr.find(']'); close != std::string_view::npos) return addr.substr(1, close - 1);
  }
  if (auto colon = addr.rfind(':'); colon != std::string_view::npos) return addr.substr(0, colon);
  return addr;
}

namespace {

// A decimal u16 as number parsers read it: one leading "+" is accepted.
std::optional<std::uint16_t> u16_text(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  return net::parse_port(s);
}

}  // namespace

std::optional<std::uint16_t> extract_port(std::string_view addr) {
  if (addr.starts_with("[")) {
    if (auto close = addr.find(']'); close != std::string_view::npos) {
      auto rest = addr.substr(close + 1);
      if (!rest.starts_with(":")) return std::nullopt;
      return u16_text(rest.substr(1));
    }
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return u16_text(addr.substr(colon + 1));
}

std::vector<std::string> get_all_local_ips() {
  std::vector<std::string> out;
  auto list = host()->interface_addresses();
  if (!list) return out;
  for (const auto& i : *list) out.push_back(i.ip.to_string());
  return out;
}

std::vector<std::string> own_ips() {
  auto fresh = [](const OwnIpsCache& c) {
    return runtime_defaults::safe_elapsed(c.refreshed) < kOwnIpsMaxAge;
  };
  // A read-only check comes first, and only a stale cache takes the write path.
  auto cached = own_ips_cache().read([&](const OwnIpsCache& c) -> std::optional<std::vector<std::string>> {
    if (fresh(c)) return c.ips;
    return std::nullopt;
  });
  if (cached) return *cached;
  return own_ips_cache().with([&](OwnIpsCache& c) {
    // Another caller may have refreshed it while we waited for the lock.
    if (!fresh(c)) {
      c.ips = get_all_local_ips();
      c.refreshed = runtime_defaults::monotonic_now();
      kLog.debug("Refreshed OWN_IPS cache: {} addresses", c.ips.size());
    }
    return c.ips;
  });
}

// The host must be a common self name or one of our own IPs. With no own_port the host alone
// decides. Otherwise an address without a readable port still counts as self, and an address with
// a port must match own_port.
bool is_self_address(std::string_view addr, std::optional<std::uint16_t> own_port) {
  auto h = extract_ip(addr);
  bool self_host = is_common_self_host(h);
  if (!self_host) {
    auto ips = own_ips();
    self_host = std::find(ips.begin(), ips.end(), h) != ips.end();
  }
  if (!self_host) return false;
  if (!own_port) return true;
  auto port = extract_port(addr);
  return !port || *port == *own_port;
}

bool is_any_self_address(const std::vector<std::string>& addrs, std::optional<std::uint16_t> own_port) {
  for (const auto& a : addrs) {
    if (is_self_address(a, own_port)) {
      kLog.debug("Address {} is self (common self-IP)", a);
      return true;
    }
  }
  return false;
}

bool is_persistable_address(std::string_view addr, std::optional<std::uint16_t> own_port) {
  // Relay addresses are never saved, and endpoint addresses always are.
  if (addr.starts_with("relay:")) return false;
  if (addr.starts_with("iroh://")) return true;
  auto h = extract_ip(addr);
  if (is_common_self_host(h)) return false;
  if (h.starts_with("169.254.") || h.starts_with("fe80:") || h.starts_with("fd")) return false;
  auto ip = net::parse_ip(h);
  // Addresses in the 172.16/12 block are kept only when this process runs in a container.
  if (ip && ip->is_v4() && block_of(*ip) == Block::OneSevenTwo) return in_container();
  // Example: "a:b:80" leaves the host "a:b", which is not an IP, so it is rejected.
  if (h.find(':') != std::string_view::npos && !ip) return false;
  if (!own_port) return true;
  auto port = extract_port(addr);
  return !port || *port == *own_port;
}

bool is_reachable_private_address(std::string_view addr) {
  auto ip = net::parse_ip(extract_ip(addr));
  if (!ip || ip->v6) return true;
  auto block = block_of(*ip);
  if (block == Block::None) return true;
  for (const auto& own_text : own_ips()) {
    auto own = net::parse_ip(own_text);
    if (!own || own->v6 || block_of(*own) != block) continue;
    if (block != Block::OneNineTwo || own->bytes[2] == ip->bytes[2]) return true;
  }
  return false;
}

bool is_auto_generated_name(std::string_view name) {
  return name.empty() || name.starts_with("node_") || name.starts_with("node-");
}

// Skips non-routable addresses and interfaces whose lower-cased names start with docker, br- or
// veth. Each kept address is paired with the given port and labelled by interface_kind.
std::vector<control::NetworkInterface> get_routable_interfaces(std::uint16_t port) {
  std::vector<control::NetworkInterface> out;
  auto list = host()->interface_addresses();
  if (!list) return out;
  for (const auto& i : *list) {
    if (!routable(i.ip)) continue;
    auto lower = text::ascii_lower(i.name);
    if (lower.starts_with("docker") || lower.starts_with("br-") || lower.starts_with("veth")) continue;
    net::SocketAddr sa{i.ip, port, 0};
    out.push_back({i.name, sa.to_string(), std::string(interface_kind(lower))});
  }
  return out;
}

std::vector<std::string> get_routable_addresses(std::uint16_t port) {
  return control::NetworkInterface::extract_addresses(get_routable_interfaces(port));
}

}  // namespace quillmet::p2p::v2::addr_utils
