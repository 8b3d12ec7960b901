#pragma once
// A process-wide slot that always holds the daemon's current QUIC endpoint, for code without
// access to the daemon (the transport-health relay channel, the HTTP test routes).

#include <optional>

#include "common/global.hpp"
#include "quic/endpoint.hpp"

namespace quillmet::p2p::v2::iroh_metrics_snapshot {

using Slot = Global<std::optional<quic::Endpoint>>;

// Created empty on first use.
Slot& slot();
// A copy of the installed endpoint handle, none before the first install.
std::optional<quic::Endpoint> get();
// Replaces the held endpoint (the daemon calls this for every newly bound or rebuilt one).
void install(quic::Endpoint endpoint);

}  // namespace quillmet::p2p::v2::iroh_metrics_snapshot
