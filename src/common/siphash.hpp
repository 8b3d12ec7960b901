/*
 * Buffers input into 8-byte little-endian words and mixes each full word into four state words;
 * finish pads the last partial word with the total length and runs the final rounds on a copy.
 */
#pragma once
// Streaming SipHash-1-3 with the zero key: one round per 8-byte block, three to finish.
// Content hashes and mesh keys are compared across machines, so this must stay bit-exact.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>

namespace quillmet {

class SipHasher13 {
 public:
  SipHasher13& write(const std::uint8_t* p, std::size_t n) {
    total_ += n;
    while (n > 0) {
      // Fills the tail first, so splitting input across calls gives the same hash as one call.
      std::size_t take = std::min<std::size_t>(8 - tail_len_, n);
      std::memcpy(tail_ + tail_len_, p, take);
      tail_len_ += take;
      p += take;
      n -= take;
      if (tail_len_ == 8) {
        compress(load_le(tail_));
        tail_len_ = 0;
      }
    }
    return *this;
  }

  SipHasher13& write_u64(std::uint64_t v) {
    std::uint8_t b[8];
    // Always little-endian bytes, so the hash does not depend on host byte order.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return write(b, 8);
  }

  std::uint64_t finish() const {
    // Works on a copy, so finish can be called again or the hasher fed more afterwards.
    SipHasher13 s = *this;
    // Only the low 8 bits of the length enter, in the top byte; the 0 to 7 leftover bytes fill the
    // lower bytes.
    std::uint64_t b = static_cast<std::uint64_t>(s.total_ & 0xff) << 56;
    for (std::size_t i = 0; i < s.tail_len_; ++i) b |= static_cast<std::uint64_t>(s.tail_[i]) << (8 * i);
    s.compress(b);
    s.v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) s.round();
    return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  static std::uint64_t load_le(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  }
  void round() {
    v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
    v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
    v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
    v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  // The zero key leaves only the initialisation constants.
  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint8_t tail_[8] = {};
  std::size_t tail_len_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace quillmet
