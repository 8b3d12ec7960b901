/*
 * Checks how connection_diagnostics turns a path table into a snapshot and then into JSON. It also
 * checks how TransportAddr display text reads back, and what a real two-endpoint QUIC connection
 * on loopback reports. snapshot_of works on a hand-built PathTable, so the table rows pin the JSON
 * with no network. snapshot reads a live connection on each side.
 */
#include "p2p/v2/connection_diagnostics.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quic/endpoint.hpp"
#include "rt/rt.hpp"

namespace quillmet::p2p::v2::connection_diagnostics {
namespace {

using K = TransportAddr::Kind;

struct TableCase {
  const char* name;
  PathTable table;
  const char* json;
};

TEST(ConnectionDiagnostics, SnapshotTable) {
  // Ip paths are "direct" and every other kind is "relay", Custom included. remote_addr is the
  // kind-prefixed display text, and paths keep table order. selected_kind is null when no id is
  // selected or when the selected id matches no path, and then no path is marked selected.
  const TableCase cases[] = {
      {"relay and direct, direct selected",
       {{{4, {K::Relay, "https://relay.example/"}}, {9, {K::Ip, "192.168.1.5:4242"}}}, 9},
       R"({"paths":[{"is_selected":false,"kind":"relay","remote_addr":"relay:https://relay.example/"},)"
       R"({"is_selected":true,"kind":"direct","remote_addr":"ip:192.168.1.5:4242"}],"selected_kind":"direct"})"},
      {"relay selected", {{{1, {K::Relay, "https://r/"}}, {2, {K::Ip, "[::1]:5"}}}, 1},
       R"({"paths":[{"is_selected":true,"kind":"relay","remote_addr":"relay:https://r/"},)"
       R"({"is_selected":false,"kind":"direct","remote_addr":"ip:[::1]:5"}],"selected_kind":"relay"})"},
      {"another transport counts as relay", {{{0, {K::Custom, "tor:abc"}}}, 0},
       R"({"paths":[{"is_selected":true,"kind":"relay","remote_addr":"custom:tor:abc"}],"selected_kind":"relay"})"},
      {"no selected path", {{{1, {K::Ip, "10.0.0.1:1"}}, {2, {K::Relay, "https://r/"}}}, std::nullopt},
       R"({"paths":[{"is_selected":false,"kind":"direct","remote_addr":"ip:10.0.0.1:1"},)"
       R"({"is_selected":false,"kind":"relay","remote_addr":"relay:https://r/"}],"selected_kind":null})"},
      {"selected id not in the list", {{{1, {K::Ip, "10.0.0.1:1"}}}, 7},
       R"({"paths":[{"is_selected":false,"kind":"direct","remote_addr":"ip:10.0.0.1:1"}],"selected_kind":null})"},
      {"no paths", {{}, std::nullopt}, R"({"paths":[],"selected_kind":null})"},
      {"no paths but a selected id", {{}, 3}, R"({"paths":[],"selected_kind":null})"},
  };
  for (const auto& c : cases) {
    // The JSON is compared as dumped text, so key order and spacing are part of the expectation.
    EXPECT_EQ(snapshot_to_json(snapshot_of(c.table)).dump(), c.json) << c.name;
  }
}

TEST(ConnectionDiagnostics, DisplayFormsReadBack) {
  const std::pair<const char*, TransportAddr> cases[] = {
      {"ip:1.2.3.4:5", {K::Ip, "1.2.3.4:5"}},
      {"relay:https://r/", {K::Relay, "https://r/"}},
      {"custom:x", {K::Custom, "x"}},
      {"weird", {K::Custom, "weird"}},
  };
  // A known prefix splits into kind and remainder. Text without one becomes Custom holding the
  // whole text. Each parsed value must also display exactly as the expected value does.
  for (const auto& [text, want] : cases) {
    auto got = TransportAddr::from_display(text);
    EXPECT_EQ(got.kind, want.kind) << text;
    EXPECT_EQ(got.text, want.text) << text;
    EXPECT_EQ(got.display(), want.display()) << text;
  }
}

// Each await is bounded by ten seconds, so a stalled handshake fails the test instead of hanging
// it. Snapshots are taken while both connections are open, and both endpoints are closed before
// the coroutine returns.
rt::Task<void> connect_and_snapshot(quic::Endpoint server, quic::Endpoint client, std::string* client_json,
                                    std::string* server_json) {
  auto conn = co_await rt::timeout(std::chrono::seconds(10), client.connect(server.current_addr(), std::string(quic::kDefaultAlpn)));
  EXPECT_TRUE(conn && *conn);
  // A failed or timed-out connect returns early with both strings left empty, so the equality
  // checks in the test body fail as well.
  if (!conn || !*conn) co_return;
  auto accepted = co_await rt::timeout(std::chrono::seconds(10), server.accept());
  EXPECT_TRUE(accepted && *accepted);
  *client_json = snapshot_to_json(snapshot(**conn)).dump();
  // The server snapshot is written only if accept succeeded.
  if (accepted && *accepted) *server_json = snapshot_to_json(snapshot(**accepted)).dump();
  co_await client.close();
  co_await server.close();
}

TEST(ConnectionDiagnostics, RealTwoEndpointConnectionOnLoopback) {
  auto bind = [] {
    // Binding port 0 on loopback lets the system choose a free port, and each endpoint gets a
    // freshly generated secret key.
    auto ep = quic::Builder(quic::SecretKey::generate()).bind_addr(quic::SocketAddr::v4_loopback(0)).bind();
    if (!ep) throw std::runtime_error(ep.error().message);
    return *ep;
  };
  auto server = bind();
  auto client = bind();
  // The real bound addresses are read back, so each side's expected JSON can name its peer's
  // address.
  const auto server_addr = server.bound_sockets().at(0).to_string();
  const auto client_addr = client.bound_sockets().at(0).to_string();
  rt::Runtime rt(2);
  std::string client_json, server_json;
  rt.block_on(connect_and_snapshot(server, client, &client_json, &server_json));
  // On loopback each side sees exactly one direct path, and that path is selected.
  EXPECT_EQ(client_json, R"({"paths":[{"is_selected":true,"kind":"direct","remote_addr":"ip:)" + server_addr +
                             R"("}],"selected_kind":"direct"})");
  EXPECT_EQ(server_json, R"({"paths":[{"is_selected":true,"kind":"direct","remote_addr":"ip:)" + client_addr +
                             R"("}],"selected_kind":"direct"})");
}

}  // namespace
}  // namespace quillmet::p2p::v2::connection_diagnostics
