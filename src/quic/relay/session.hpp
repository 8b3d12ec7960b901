#pragma once
// One framed relay connection after the upgrade, shared by the server and the client. Runs on
// one io_context thread; nothing here locks.

#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quic/relay/frame.hpp"
#include "rt/asio.hpp"

namespace quillmet::quic::relay {

struct FramedSession : std::enable_shared_from_this<FramedSession> {
  FramedSession(boost::asio::ip::tcp::socket s, std::size_t max_queued);

  // Control frames are always queued; packets are dropped once max_queued bytes wait.
  void queue_frame(FrameType type, const Key* key, ByteView body);
  bool queue_packet(FrameType type, const Key& key, ByteView body);
  void start_writer();
  // The next frame; nullopt once the connection failed, closed or broke the framing.
  rt::Task<std::optional<Frame>> read_frame();
  // Sends the refusal, then closes.
  void deny(std::string_view reason);
  void close();
  // Waits until the writer ended (after flushing a refusal); closes otherwise.
  rt::Task<void> finish();
  std::size_t queued() const { return out_.size() + sending_.size(); }

  boost::asio::ip::tcp::socket sock;
  // Bytes that arrived with the upgrade answer already belong to the framed stream.
  void take_leftover(Bytes bytes);
  Bytes rbuf;
  std::size_t rpos = 0, rend = 0;
  bool authenticated = false;
  bool closed = false;
  Key key{};  // the attached client's key (server side)

 private:
  rt::Task<void> writer(std::shared_ptr<FramedSession> self);
  std::size_t max_queued_;
  Bytes out_, sending_;
  boost::asio::steady_timer wake_, done_;
  bool writer_running_ = false, close_after_flush_ = false;
};

}  // namespace quillmet::quic::relay
