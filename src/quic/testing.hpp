#pragma once
// Seams for fuzzing and white-box tests of the endpoint layer.

#include <memory>

#include "common/bytes.hpp"
#include "quic/endpoint.hpp"

namespace quillmet::quic::testing {

// Hands one datagram to the endpoint as if it arrived on its first socket from `from`, and
// returns once the endpoint's I/O thread has processed it.
void inject_datagram(const Endpoint& ep, const SocketAddr& from, ByteView data);

// Parks the endpoint's I/O thread until release() (or destruction), so a test can order events
// between endpoints without timing.
class IoHold {
 public:
  IoHold() = default;
  IoHold(IoHold&&) = default;
  IoHold& operator=(IoHold&&) = default;
  ~IoHold() { release(); }
  void release();

 private:
  friend IoHold hold_io(const Endpoint& ep);
  struct State;
  std::shared_ptr<State> st_;
};
IoHold hold_io(const Endpoint& ep);

}  // namespace quillmet::quic::testing
