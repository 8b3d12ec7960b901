#include "validation/validation.hpp"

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
