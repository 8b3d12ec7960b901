// The scripted fake behaves like the real endpoint where later tests rely on it.

#include "support/fake_endpoint.hpp"

#include <gtest/gtest.h>

#include "support/clock.hpp"

namespace quillmet::test {
namespace {

using namespace std::chrono_literals;
using rt::Task;

TEST(FakeEndpoint, ScriptedDialOutcomes) {
  // A current-thread runtime runs tasks only while this thread drives it through block_on or
  // run_until_idle.
  rt::Runtime rt(rt::Runtime::CurrentThread{});
  FakeNetwork net;
  auto a = net.endpoint(quic::SecretKey::generate());
  auto b = net.endpoint(quic::SecretKey::generate(), quic::SocketAddr::v4_loopback(7000));
  b.set_alpns({"quillmet/sync/1"});
  auto refused = net.endpoint(quic::SecretKey::generate());
  // Scripts are keyed by the target's hex id. A Refused outcome makes dials to that endpoint fail
  // with a message containing "refused", as checked below.
  net.script(refused.id().to_hex(), FakeDial::with(FakeDial::Outcome::Refused));
  // Endpoints are passed as coroutine parameters, not captured, so the coroutine frame keeps them
  // after the temporary lambda is gone.
  auto r = rt.block_on([](FakeEndpoint a, FakeEndpoint b, FakeEndpoint refused) -> Task<int> {
    auto ok = co_await a.connect(b.current_addr(), "quillmet/sync/1");
    EXPECT_TRUE(ok);
    auto in = co_await b.accept();
    EXPECT_TRUE(in);
    EXPECT_EQ(in->remote_id(), a.id());
    // open_bi yields a pair: first is the sending half, second the receiving half. finish() ends
    // the send side so the peer's read_to_end(10) returns the two bytes instead of waiting.
    auto s = co_await ok->open_bi();
    (void)co_await s->first.write_all(to_bytes("hi"));
    (void)s->first.finish();
    auto peer = co_await in->accept_bi();
    auto body = co_await peer->second.read_to_end(10);
    EXPECT_EQ(std::string(as_chars(*body)), "hi");
    auto no = co_await a.connect(refused.current_addr(), "quillmet/sync/1");
    EXPECT_FALSE(no);
    if (!no) EXPECT_NE(no.error().message.find("refused"), std::string::npos);
    // b was given only "quillmet/sync/1" through set_alpns, so a dial naming "other/1" fails.
    auto wrong = co_await a.connect(b.current_addr(), "other/1");
    EXPECT_FALSE(wrong);
    // The code passed to close on a's connection is the one b's closed() reports.
    ok->close(0x0C1B0501, "bye");
    auto why = co_await in->closed();
    EXPECT_EQ(why.code, 0x0C1B0501u);
    co_return 0;
  }(a, b, refused));
  EXPECT_EQ(r, 0);
}

TEST(FakeEndpoint, DelayAndHangFollowTheManualClock) {
  // The manual clock drives both the fake's dial delays and rt::timeout, so after each
  // run_until_idle the finished dials are exactly those whose time has been advanced past.
  ScopedManualClock clock;
  rt::Runtime rt(rt::Runtime::CurrentThread{});
  FakeNetwork net;
  auto a = net.endpoint(quic::SecretKey::generate());
  auto slow = net.endpoint(quic::SecretKey::generate());
  net.script(slow.id().to_hex(), FakeDial::with(FakeDial::Outcome::Connect, 2s));
  auto hang = net.endpoint(quic::SecretKey::generate());
  net.script(hang.id().to_hex(), FakeDial::with(FakeDial::Outcome::Hang));
  auto slow_dial = rt::spawn_on(rt, "slow", a.connect(slow.current_addr(), "quillmet/1"));
  auto hang_dial = rt::spawn_on(rt, "hang", [](FakeEndpoint a, quic::EndpointAddr to) -> Task<bool> {
    auto r = co_await rt::timeout(5s, a.connect(to, "quillmet/1"));
    co_return r.has_value();
  }(a, hang.current_addr()));
  rt.run_until_idle();
  EXPECT_FALSE(slow_dial.is_finished());
  clock->advance(2s);
  rt.run_until_idle();
  EXPECT_TRUE(slow_dial.is_finished());
  // Total advanced time is now 2s + 3s = 5s, which reaches the 5s timeout around the hanging dial.
  clock->advance(3s);
  rt.run_until_idle();
  ASSERT_TRUE(hang_dial.is_finished());
  auto timed_out = rt.block_on(hang_dial.join());
  // The join succeeds and the task returns false, because the timeout expired before the hanging
  // connect finished.
  EXPECT_TRUE(timed_out && !*timed_out);
}

TEST(FakeEndpoint, ZeroRttRejectionAndScriptedResets) {
  rt::Runtime rt(rt::Runtime::CurrentThread{});
  FakeNetwork net;
  auto a = net.endpoint(quic::SecretKey::generate());
  auto b = net.endpoint(quic::SecretKey::generate());
  FakeDial d;
  // Reads on this scripted connection's streams fail with the reset_streams code, as the last
  // check shows.
  d.zero_rtt_accepted = false;
  d.reset_streams = 0x0C1B0501;
  net.script(b.id().to_hex(), d);
  rt.block_on([](FakeEndpoint a, FakeEndpoint b) -> Task<void> {
    auto c = co_await a.connect_0rtt(b.current_addr(), "quillmet/1");
    EXPECT_TRUE(c && c->is_0rtt());
    auto first = co_await c->open_bi();
    // The first open_bi on the rejected 0-RTT connection fails with ZeroRttRejected. After
    // zero_rtt_accepted() reports false, the next open_bi succeeds.
    EXPECT_FALSE(first);
    if (!first) EXPECT_EQ(first.error().kind, quic::StreamError::Kind::ZeroRttRejected);
    EXPECT_FALSE(co_await c->zero_rtt_accepted());
    auto s = co_await c->open_bi();
    EXPECT_TRUE(s);
    auto r = co_await s->second.read(10);
    EXPECT_FALSE(r);
    if (!r) EXPECT_EQ(r.error().code, 0x0C1B0501u);
  }(a, b));
}

}  // namespace
}  // namespace quillmet::test
