/*
 * Tests the JSON form of peer rows and of the daemon status, and the device type guessed from a
 * peer name. The writers use ordered_json, so the key order they emit is pinned through keys().
 * Round trips dump the JSON and parse it back before reading, which proves the readers accept the
 * writers' text. The reader tests also pin error messages for bad rows.
 */
#include "p2p/v2/daemon/peer_snapshot.hpp"

#include <gtest/gtest.h>

namespace quillmet::p2p::v2::daemon {
namespace {

// Collects keys in iteration order, which for ordered_json is the order the writer inserted them.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

TEST(FullPeerInfo, BuilderDefaultsAndJsonLayout) {
  // The builder takes name and address. Unset fields keep their defaults, which are checked below.
  auto row = FullPeerInfo::builder("laptop", "iroh://abc").addresses({"iroh://abc"}).transport_type("iroh").build();
  EXPECT_FALSE(row.connected);
  EXPECT_EQ(row.status, PeerStatus::Offline);
  auto j = to_json(row);
  // Every field is written, even when unset, so a new field must be added to this list in its
  // place.
  EXPECT_EQ(keys(j), (std::vector<std::string>{
                         "name", "address", "connected", "status", "node_id", "addresses", "latency_ms", "last_sync",
                         "transport_type", "reject_reason", "device_type", "device_id", "transfer_bytes_done",
                         "transfer_bytes_total", "transfer_speed_bps", "connection_type", "path_rtt_ms",
                         "last_reachable_secs", "last_indirect_secs", "data_plane_state", "consecutive_push_failures",
                         "push_attempts_since_quarantine", "consecutive_inbound_stalls"}));
  // Unset optional fields appear as null and counters as 0. The status is written as its name, not
  // a number.
  EXPECT_EQ(j.dump(),
            R"({"name":"laptop","address":"iroh://abc","connected":false,"status":"Offline","node_id":null,)"
            R"("addresses":["iroh://abc"],"latency_ms":null,"last_sync":null,"transport_type":"iroh",)"
            R"("reject_reason":null,"device_type":null,"device_id":null,"transfer_bytes_done":null,)"
            R"("transfer_bytes_total":null,"transfer_speed_bps":null,"connection_type":null,"path_rtt_ms":null,)"
            R"("last_reachable_secs":null,"last_indirect_secs":null,"data_plane_state":null,)"
            R"("consecutive_push_failures":0,"push_attempts_since_quarantine":0,"consecutive_inbound_stalls":0})");
}

TEST(FullPeerInfo, RoundTripAndReaderErrors) {
  auto row = FullPeerInfo::builder("phone", "1.2.3.4:5").build();
  row.connected = true;
  row.status = PeerStatus::Online;
  row.node_id = "1a2b3c";
  row.latency_ms = 12;
  row.data_plane_state = DataPlaneState::Asleep;
  row.consecutive_inbound_stalls = 3;
  // Parsing into plain nlohmann::json reorders the keys, so the reader must not depend on key
  // order.
  auto back = full_peer_info_from_json(nlohmann::json::parse(to_json(row).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, row);

  // Unknown keys are ignored, so rows from a newer writer still load.
  auto extra = nlohmann::json::parse(R"({"name":"x","address":"y","future_key":1})");
  EXPECT_TRUE(full_peer_info_from_json(extra));
  struct Bad {
    const char* json;
    const char* error;
  };
  // The messages are compared exactly, so rewording a reader error breaks this table.
  const Bad bad[] = {
      {R"({"status":"Sleeping"})", "unknown peer status: Sleeping"},
      {R"({"latency_ms":"fast"})", "invalid type for key latency_ms"},
      {R"({"data_plane_state":"weird"})", "unknown data plane state: weird"},
      {R"([1,2])", "peer row is not an object"},
  };
  for (const auto& b : bad) {
    auto r = full_peer_info_from_json(nlohmann::json::parse(b.json));
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error(), b.error);
  }
}

// Unlike peer rows, unset optional status fields are left out instead of being written as null.
TEST(DaemonStatusFull, ConditionalKeys) {
  DaemonStatusFull s;
  s.running = true;
  s.node_id = "ff";
  s.listen_addr = "0.0.0.0:19231";
  s.sync_state = "idle";
  s.app_version = "0.8.89";
  // These ten keys appear even when only the required fields are set.
  EXPECT_EQ(keys(to_json(s)), (std::vector<std::string>{"running", "sync_enabled", "node_id", "listen_addr",
                                                        "connected_peers", "total_peers", "iroh_enabled",
                                                        "hub_connected", "sync_state", "app_version"}));
  s.node_name = "desk";
  s.uptime_secs = 5;
  s.iroh_addr = "iroh://ff";
  s.home_relay_state = "attached";
  s.dead_workers = {"HealthWorker"};
  s.local_tombstones = 2;
  s.tombstone_oldest_secs = 0;  // present even when zero
  auto j = to_json(s);
  // Optional keys are slotted into fixed places, such as node_name after total_peers and iroh_addr
  // after iroh_enabled. They are not appended at the end.
  EXPECT_EQ(keys(j), (std::vector<std::string>{"running", "sync_enabled", "node_id", "listen_addr", "connected_peers",
                                              "total_peers", "node_name", "uptime_secs", "iroh_enabled", "iroh_addr",
                                              "hub_connected", "sync_state", "app_version", "home_relay_state",
                                              "dead_workers", "local_tombstones", "tombstone_oldest_secs"}));
  auto back = daemon_status_from_json(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(back->messages_sent, 0u);  // absent reads as 0
}

TEST(PeerOps, InferDeviceType) {
  struct Case {
    std::string_view name;
    std::string_view type;
  };
  // Matching ignores case, as "SERVER" shows. An empty or unmatched name falls back to "desktop".
  const Case cases[] = {
      {"build-SERVER-01", "server"}, {"my-vps", "server"}, {"ip-10-0-0-1.ec2.internal", "server"},
      {"Pixel 8", "phone"},          {"Anna's iPhone", "phone"}, {"galaxy-tab", "phone"},
      {"iPad Pro", "tablet"},        {"kitchen tablet", "tablet"}, {"workstation", "desktop"},
      {"", "desktop"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_ops::infer_device_type(c.name), c.type) << c.name;
  for (auto t : {"phone", "tablet", "desktop", "server"}) EXPECT_TRUE(peer_ops::is_known_device_type(t));
  // The known-type check is exact and case-sensitive, so "Phone" is rejected.
  for (auto t : {"Phone", "laptop", ""}) EXPECT_FALSE(peer_ops::is_known_device_type(t));
}

}  // namespace
}  // namespace quillmet::p2p::v2::daemon
