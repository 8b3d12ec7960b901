/*
 * Scripts a RecvHalf for tests: bytes() queues pieces, and then_fail() or then_hang() chooses what
 * read() does once the pieces run out, with a clean finish as the default. read() drains the front
 * piece up to max bytes per call, so one queued piece can take several reads, and delivered()
 * counts every byte that has left the queue.
 */
#pragma once
// A scripted receive half: hands out its bytes in the pieces given, then ends cleanly, fails
// or hangs until cancelled.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "p2p/v2/frame_reader.hpp"
#include "rt/time.hpp"

namespace quillmet::test {

class FakeRecvHalf final : public p2p::v2::RecvHalf {
 public:
  enum class End { Finish, Fail, Hang };

  FakeRecvHalf& bytes(Bytes b) {
    pieces_.push_back(std::move(b));
    return *this;
  }
  FakeRecvHalf& then_fail(std::string text, std::optional<std::uint64_t> code = std::nullopt) {
    end_ = End::Fail;
    error_ = p2p::v2::StreamReadError{std::move(text), code};
    return *this;
  }
  FakeRecvHalf& then_hang() {
    end_ = End::Hang;
    return *this;
  }

  // When max is smaller than the front piece, only part of it is returned and the rest stays for
  // the next call; the Finish end answers with empty Bytes.
  rt::Task<std::expected<Bytes, p2p::v2::StreamReadError>> read(std::size_t max) override {
    if (!pieces_.empty()) {
      auto& front = pieces_.front();
      auto take = std::min(max, front.size());
      Bytes out(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(take));
      front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(take));
      if (front.empty()) pieces_.pop_front();
      delivered_ += out.size();
      co_return out;
    }
    switch (end_) {
      case End::Finish:
        co_return Bytes{};
      case End::Fail:
        co_return std::unexpected(error_);
      case End::Hang:
        // Hang sleeps for a year of runtime time, so only cancellation or a clock advanced that
        // far ends the read.
        co_await rt::sleep(std::chrono::hours(24 * 365));
        co_return Bytes{};
    }
    co_return Bytes{};
  }

  // How many bytes readers have taken so far.
  std::size_t delivered() const { return delivered_; }

 private:
  std::deque<Bytes> pieces_;
  End end_ = End::Finish;
  p2p::v2::StreamReadError error_;
  std::size_t delivered_ = 0;
};

// "02 00 AC" → bytes.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    // Characters that are not hex digits, such as spaces, are skipped, and a trailing odd digit is
    // dropped.
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace quillmet::test
