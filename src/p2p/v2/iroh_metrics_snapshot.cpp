/*
 * Keeps the endpoint in one function-local static slot; get copies the handle out and install
 * overwrites it.
 */
#include "p2p/v2/iroh_metrics_snapshot.hpp"

namespace quillmet::p2p::v2::iroh_metrics_snapshot {

Slot& slot() {
  static Slot s;
  return s;
}

std::optional<quic::Endpoint> get() { return slot().get(); }

void install(quic::Endpoint endpoint) { slot().set(std::move(endpoint)); }

}  // namespace quillmet::p2p::v2::iroh_metrics_snapshot
