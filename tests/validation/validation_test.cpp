/*
 * Table tests for the validators of received file names, hosts, hostnames and remote host:path
 * strings. Each case pairs an input with either a passing result or the exact error text.
 */
#include "validation/validation.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace quillmet::validation {
namespace {

TEST(SafeReceivedBasename, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\dir\\report.pdf", "report.pdf"},
      {"   ", "received.bin"},
      {"", "received.bin"},
      {"...", "received.bin"},
      {"dir/..", "received.bin"},
      {"dir/.", "received.bin"},
      {"a:b?.txt", "a_b_.txt"},
      {"x\"*<>|y", "x_____y"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"con.txt", "_con.txt"},
      {"COM1", "_COM1"},
      {"COM10", "COM10"},
      {"COM0.txt", "COM0.txt"},
      {"nul .", "_nul ."},
      {"LPT9.log", "_LPT9.log"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"  photo 1.png\t", "photo 1.png"},
      {"tab\tinside", "tab\tinside"},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_received_basename(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quillmet::validation

namespace quillmet::validation {
namespace {

struct RemoteCase {
  std::string input;
  std::optional<std::string> error;  // nullopt: passes
};

TEST(ValidateHost, Cases) {
  // The host limit is 253 characters. A username with '+' and a hostname starting with '-' are
  // rejected, as is an option-like string. Non-ASCII letters pass.
  const RemoteCase cases[] = {
      {"alice@build.example.org", std::nullopt},
      {std::string(254, 'a'), "invalid host: Host too long: 254 > 253"},
      {std::string(253, 'a'), std::nullopt},
      {"my host", "invalid host: Invalid character in host: ' '"},
      {"@host", "invalid host: Empty username"},
      {"al!ce@host", "invalid host: Invalid character in host: '!'"},
      {"a$b;c", "invalid host: Invalid character in host: '$'"},
      {"a+b@host", "invalid host: Invalid username: a+b"},
      {"user@-host", "invalid host: Invalid hostname format: -host"},
      {"user@", "invalid host: Empty hostname"},
      {"", "invalid host: Empty host"},
      {"-oProxyCommand=x", "invalid host: Invalid hostname: -oProxyCommand=x"},
      {"j\xc3\xb6rg@m\xc3\xbcnchen.example", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validate_host(c.input);
    if (!c.error) {
      EXPECT_TRUE(r) << c.input;
    } else {
      ASSERT_FALSE(r) << c.input;
      // Every host failure carries the InvalidHost kind.
      EXPECT_EQ(r.error().kind, TransportErrorKind::InvalidHost);
      EXPECT_EQ(r.error().text(), *c.error) << c.input;
    }
  }
}

TEST(ValidateHostname, Cases) {
  // Underscores, a trailing dot and an IPv6 literal are rejected by the hostname check alone.
  const RemoteCase cases[] = {
      {"host_1", "invalid host: Invalid hostname: host_1"},
      {"host.", "invalid host: Invalid hostname format: host."},
      {"\xc3\xa9t\xc3\xa9.example", std::nullopt},
      {"::1", "invalid host: Invalid hostname: ::1"},
      {"", "invalid host: Empty hostname"},
  };
  for (const auto& c : cases) {
    auto r = validate_hostname(c.input);
    if (!c.error) EXPECT_TRUE(r) << c.input;
    else EXPECT_EQ(r.error().text(), *c.error) << c.input;
  }
}

TEST(ValidateRemote, Cases) {
  // A bare host and an empty path both pass. A colon inside the path is allowed, so only the first
  // colon splits host from path. Traversal, '$' and ';' are rejected, and the path limit is 4096.
  const RemoteCase cases[] = {
      {"server:/tmp/my file.txt", std::nullopt},
      {"server:", std::nullopt},
      {"server:/a/../b", "invalid path: Path traversal not allowed"},
      {"server:/tmp/$(x)", "invalid path: Invalid character in path: '$'"},
      {"server", std::nullopt},
      {"bad host", "invalid host: Invalid character in host: ' '"},
      {"server:/a:b", std::nullopt},
      {"server:/tmp/[x]~", std::nullopt},
      {"server:" + std::string(4097, 'p'), "invalid path: Path too long: 4097 > 4096"},
      {"server:/tmp/a;rm", "invalid path: Invalid character in path: ';'"},
  };
  for (const auto& c : cases) {
    auto r = validate_remote(c.input);
    if (!c.error) EXPECT_TRUE(r) << c.input;
    else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().text(), *c.error) << c.input;
    }
  }
}

}  // namespace
}  // namespace quillmet::validation
