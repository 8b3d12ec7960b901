#pragma once
// Seams for fuzzing and white-box tests of the endpoint layer.

#include "common/bytes.hpp"
#include "quic/endpoint.hpp"

namespace quillmet::quic::testing {

// Hands one datagram to the endpoint as if it arrived on its first socket from `from`, and
// returns once the endpoint's I/O thread has processed it.
void inject_datagram(const Endpoint& ep, const SocketAddr& from, ByteView data);

}  // namespace quillmet::quic::testing
