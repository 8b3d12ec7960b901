/*
 * Wraps one TCP connection as a stream of relay frames. queue_frame encodes into out_ and cancels
 * wake_ to rouse the writer coroutine, which swaps out_ into sending_ and writes it, so frames can
 * be queued during a write. read_frame decodes from rbuf[rpos, rend) and reads more only when no
 * whole frame is there. The timers serve as signals: wake_ for new output or close, done_ for the
 * writer's end, which finish awaits.
 */
#include "quic/relay/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

#include "logging/log.hpp"

namespace quillmet::quic::relay {

namespace asio = boost::asio;

namespace {
constexpr logging::Target kLog{"quillmet::quic::relay::session"};
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;
}  // namespace

FramedSession::FramedSession(asio::ip::tcp::socket s, std::size_t max_queued)
    : sock(std::move(s)), max_queued_(max_queued), wake_(sock.get_executor()), done_(sock.get_executor()) {}

void FramedSession::queue_frame(FrameType type, const Key* k, ByteView body) {
  if (closed) return;
  encode_into(out_, type, k, body);
  wake_.cancel();
}

bool FramedSession::queue_packet(FrameType type, const Key& k, ByteView body) {
  // Counts bytes being written too. Example: with 2 MiB queued, a 1 KiB packet is refused while
  // control frames still pass.
  if (closed || queued() + body.size() > max_queued_) return false;
  queue_frame(type, &k, body);
  return true;
}

void FramedSession::start_writer() {
  if (writer_running_) return;
  writer_running_ = true;
  asio::co_spawn(sock.get_executor(), writer(shared_from_this()), asio::detached);
}

rt::Task<void> FramedSession::writer(std::shared_ptr<FramedSession> self) {
  while (!closed) {
    if (out_.empty()) {
      if (close_after_flush_) break;
      // Waits with no deadline, so only a cancel from queue_frame or close ends the wait.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kTuple);
      continue;
    }
    std::swap(out_, sending_);
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(sending_), kTuple);
    sending_.clear();
    if (ec) break;
  }
  // The writer's end closes the session and cancels done_ to wake finish.
  close();
  writer_running_ = false;
  done_.cancel();
}

void FramedSession::take_leftover(Bytes bytes) {
  rbuf = std::move(bytes);
  rpos = 0;
  rend = rbuf.size();
}

rt::Task<std::optional<Frame>> FramedSession::read_frame() {
  for (;;) {
    // Decodes before reading, so frames already buffered are returned without touching the socket.
    auto d = decode(ByteView(rbuf).subspan(rpos, rend - rpos));
    if (!d) {
      kLog.debug("dropping relay connection: {}", d.error().message);
      co_return std::nullopt;
    }
    if (*d) {
      rpos += (*d)->consumed;
      // Once everything is consumed the buffer restarts at 0 instead of moving bytes.
      if (rpos == rend) rpos = rend = 0;
      co_return std::move((*d)->frame);
    }
    if (closed) co_return std::nullopt;
    // The buffer keeps its size between reads: no clearing or zero-filling per packet.
    if (rpos > 0 && rbuf.size() - rend < kReadChunk / 4) {
      std::memmove(rbuf.data(), rbuf.data() + rpos, rend - rpos);
      rend -= rpos;
      rpos = 0;
    }
    // Grows only while one frame (at most 65 KiB) does not fit.
    if (rbuf.size() - rend < kReadChunk / 4) rbuf.resize(rend + kReadChunk);
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(rbuf.data() + rend, rbuf.size() - rend), kTuple);
    rend += n;
    if (ec) co_return std::nullopt;
  }
}

void FramedSession::deny(std::string_view reason) {
  // The reason is cut to kMaxReason so the ServerDeny passes the peer's length check.
  queue_frame(FrameType::ServerDeny, nullptr, as_bytes(reason.substr(0, kMaxReason)));
  close_after_flush_ = true;
  start_writer();
}

void FramedSession::close() {
  // Idempotent; cancelling wake_ lets a waiting writer see closed and end.
  if (closed) return;
  closed = true;
  boost::system::error_code ec;
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock.close(ec);
  wake_.cancel();
}

rt::Task<void> FramedSession::finish() {
  // After deny the socket stays open so the writer can flush the refusal, then breaks out and
  // closes.
  if (!close_after_flush_) close();
  while (writer_running_) {
    done_.expires_at(asio::steady_timer::time_point::max());
    co_await done_.async_wait(kTuple);
  }
  close();
}

}  // namespace quillmet::quic::relay
