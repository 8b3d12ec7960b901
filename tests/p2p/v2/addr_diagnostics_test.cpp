/*
 * Checks how addr_diagnostics::probe_route sorts a peer address text into a ProbeRoute
 * alternative: a parsed socket address, a host and port pair, an endpoint URL, or a malformed
 * input. It also checks that each AddrFailureKind has a debug name. Each table row compares a
 * whole ProbeRoute value, so a row fixes both the chosen alternative and its payload.
 */
#include "p2p/v2/addr_diagnostics.hpp"

#include <gtest/gtest.h>

namespace quillmet::p2p::v2 {
namespace {

using R = ProbeRoute;

// Builds the expected Socket value by parsing the same text, so the row only tests which
// alternative is chosen. The dereference assumes the text parses.
ProbeRoute socket(const char* text) { return {R::Socket{*net::parse_socket_addr(text)}}; }

struct RouteCase {
  const char* input;
  ProbeRoute expect;
};

TEST(ProbeRoute, ClassificationTable) {
  // Malformed carries true only for the empty and white-space-only rows. Surrounding white space
  // is trimmed before the other rules apply. Host names keep their case, and ports 0 and 65535 are
  // accepted while 65536 is not.
  const RouteCase cases[] = {
      {"", {R::Malformed{true}}},
      {"   \t", {R::Malformed{true}}},
      {"10.0.0.5:4242", socket("10.0.0.5:4242")},
      {"  10.0.0.5:4242\n", socket("10.0.0.5:4242")},
      {"[::1]:443", socket("[::1]:443")},
      {"::1", {R::Malformed{false}}},
      {"::1:443", {R::Malformed{false}}},
      {"example.org:80", {R::HostPort{"example.org", 80}}},
      {"Example.ORG:0", {R::HostPort{"Example.ORG", 0}}},
      {"localhost:65535", {R::HostPort{"localhost", 65535}}},
      {"example.org:", {R::Malformed{false}}},
      {":80", {R::Malformed{false}}},
      {"example.org", {R::Malformed{false}}},
      {"example.org:65536", {R::Malformed{false}}},
      {"example.org:8o", {R::Malformed{false}}},
      {"exa mple.org:80", {R::Malformed{false}}},
      {"exa\xC2\xA0mple:80", {R::Malformed{false}}},
      {"example.org/x:80", {R::Malformed{false}}},
      {"http://example.org:80", {R::Malformed{false}}},
      // An IPv4 address with an out-of-range octet is no socket address but reads as a host.
      {"300.1.1.1:80", {R::HostPort{"300.1.1.1", 80}}},
      {"iroh://abc?relay=x", {R::Endpoint{"iroh://abc?relay=x"}}},
      {" iroh://ABC ", {R::Endpoint{"iroh://ABC"}}},
      {"iroh://", {R::Malformed{false}}},
      {"iroh://?relay=x", {R::Malformed{false}}},
      // The scheme test is case-sensitive: this is a host "IROH" with a bad port.
      {"IROH://abc", {R::Malformed{false}}},
  };
  // The input is streamed into the failure message so that a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(addr_diagnostics::probe_route(c.input), c.expect) << c.input;
}

TEST(AddrFailureKind, DebugNames) {
  EXPECT_EQ(addr_failure_kind_name(AddrFailureKind::Malformed), "Malformed");
  EXPECT_EQ(addr_failure_kind_name(AddrFailureKind::Unreachable), "Unreachable");
  EXPECT_EQ(addr_failure_kind_name(AddrFailureKind::Transient), "Transient");
}

}  // namespace
}  // namespace quillmet::p2p::v2
