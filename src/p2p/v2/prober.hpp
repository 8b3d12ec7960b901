#pragma once
// Cheap reachability checks for candidate peer addresses before a QUIC dial: a TCP connection
// that opens within the limit proves host and port reachable, and its duration ranks the
// address. Endpoint address texts cannot be probed this way and are passed over.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "p2p/v2/addr_diagnostics.hpp"
#include "rt/asio.hpp"

namespace quillmet::p2p::v2 {

struct RankedAddress {
  std::string addr;
  std::uint64_t rtt_ms = 0;
  bool operator==(const RankedAddress&) const = default;
};

struct RankedProbeResult {
  std::vector<RankedAddress> ranked;  // fastest first
  std::vector<std::string> unreachable;
  bool operator==(const RankedProbeResult&) const = default;
};

class AddressProber {
 public:
  virtual ~AddressProber() = default;
  // The first address, in list order, that accepts a TCP connection; else the whole list.
  virtual rt::Task<std::vector<std::string>> probe_first_reachable(std::vector<std::string> addrs,
                                                                   std::uint64_t limit_ms) = 0;
  // Every probeable address at once; reachable ones ranked by connect time.
  virtual rt::Task<RankedProbeResult> probe_best(std::vector<std::string> addrs, std::uint64_t limit_ms) = 0;
};

class TcpProber final : public AddressProber {
 public:
  TcpProber();

  // "ip:port" / "[v6]:port" or "host:port"; nothing for endpoint texts and malformed ones
  // (each malformed text is warned about once per prober and its copies).
  std::optional<std::string> dial_target(std::string_view addr) const;
  // The address when it accepted a connection within the limit.
  rt::Task<std::optional<std::string>> probe_one(std::string addr, std::uint64_t limit_ms) const;

  rt::Task<std::vector<std::string>> probe_first_reachable(std::vector<std::string> addrs,
                                                           std::uint64_t limit_ms) override;
  rt::Task<RankedProbeResult> probe_best(std::vector<std::string> addrs, std::uint64_t limit_ms) override;

 private:
  struct Warned {
    std::mutex mu;
    std::set<std::string> texts;
  };
  std::shared_ptr<Warned> malformed_warned_;
};

namespace prober {

AddrFailureKind classify_connect_error(const boost::system::error_code& ec, bool malformed_route);
// Fastest first; equal times keep their order.
void rank(std::vector<RankedAddress>& ranked);

}  // namespace prober
}  // namespace quillmet::p2p::v2
