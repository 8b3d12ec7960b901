/*
 * Checks the process-wide endpoint slot: empty after a reset, holding the installed endpoint,
 * replaced by a later install, and empty again after another reset. Each endpoint binds an
 * ephemeral loopback port with a fresh key.
 */
#include "p2p/v2/iroh_metrics_snapshot.hpp"

#include <gtest/gtest.h>

namespace quillmet::p2p::v2::iroh_metrics_snapshot {
namespace {

quic::Endpoint bind_loopback() {
  auto ep = quic::Builder(quic::SecretKey::generate()).bind_addr(quic::SocketAddr::v4_loopback(0)).bind();
  if (!ep) throw std::runtime_error(ep.error().message);
  return *ep;
}

TEST(IrohMetricsSnapshot, EmptyUntilInstalledThenNewestEndpoint) {
  slot().reset_for_test();
  EXPECT_FALSE(get());
  auto first = bind_loopback();
  install(first);
  ASSERT_TRUE(get());
  EXPECT_EQ(*get(), first);
  auto rebuilt = bind_loopback();
  install(rebuilt);
  EXPECT_EQ(get()->id(), rebuilt.id());
  slot().reset_for_test();
  EXPECT_FALSE(get());
}

}  // namespace
}  // namespace quillmet::p2p::v2::iroh_metrics_snapshot
