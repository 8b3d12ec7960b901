/*
 * Runs the HTTP/1.1 upgrade that turns a TCP socket into a relay stream, on either the server or
 * the client side, with headers capped at 8 KiB. Both sides return the bytes the parser buffered
 * past the HTTP message, because a read may already have pulled in framed data. The caller must
 * process those bytes before reading the socket again. Read, write and status failures map to
 * BadRequest, Io or Refused.
 */
#include "quic/relay/upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "quic/relay/frame.hpp"

namespace quillmet::quic::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Copies what remains in buf after the parser consumed the message; it is empty when nothing
// arrived early.
Bytes leftover(const boost::beast::flat_buffer& buf) {
  auto d = buf.data();
  auto* p = static_cast<const std::uint8_t*>(d.data());
  return Bytes(p, p + d.size());
}

// Case-insensitive match against the token; a missing Upgrade header gives an empty value and
// fails.
bool asks_for_us(const http::request<http::empty_body>& req) {
  auto up = req[http::field::upgrade];
  return boost::beast::iequals(up, kUpgradeToken);
}

}  // namespace

rt::Task<Result<Bytes, UpgradeErrorKind>> accept_upgrade(tcp::socket& sock, bool full) {
  boost::beast::flat_buffer buf(16 * 1024);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8 * 1024);
  // A request that carries a body fails to parse and is reported as BadRequest.
  parser.body_limit(0);
  auto [ec, n] = co_await http::async_read(sock, buf, parser, kTuple);
  if (ec) co_return fail(UpgradeErrorKind::BadRequest, "bad upgrade request: {}", ec.message());
  auto& req = parser.get();
  http::response<http::string_body> res;
  res.version(11);
  res.set(http::field::connection, "close");
  std::string why;
  // Checks run in order: path, then method and header, then capacity. A full relay still answers
  // 404 for a wrong path.
  if (req.target() != kUpgradePath) {
    res.result(http::status::not_found);
    why = "unknown path";
  } else if (req.method() != http::verb::get || !asks_for_us(req)) {
    res.result(http::status::upgrade_required);
    res.set(http::field::upgrade, kUpgradeToken);
    why = "not a relay upgrade";
  } else if (full) {
    res.result(http::status::service_unavailable);
    why = "relay full";
  } else {
    res.result(http::status::switching_protocols);
    res.set(http::field::connection, "Upgrade");
    res.set(http::field::upgrade, kUpgradeToken);
  }
  // A refusal carries its reason as the body and is still written, so the peer sees the status
  // before the Refused error is returned.
  if (!why.empty()) res.body() = why;
  res.prepare_payload();
  auto [wec, wn] = co_await http::async_write(sock, res, kTuple);
  if (wec) co_return fail(UpgradeErrorKind::Io, "writing the upgrade answer: {}", wec.message());
  if (!why.empty()) co_return fail(UpgradeErrorKind::Refused, "{}", why);
  co_return leftover(buf);
}

rt::Task<Result<Bytes, UpgradeErrorKind>> request_upgrade(tcp::socket& sock, std::string host) {
  http::request<http::empty_body> req{http::verb::get, std::string(kUpgradePath), 11};
  req.set(http::field::host, host);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, kUpgradeToken);
  auto [wec, wn] = co_await http::async_write(sock, req, kTuple);
  if (wec) co_return fail(UpgradeErrorKind::Io, "sending the upgrade request: {}", wec.message());
  boost::beast::flat_buffer buf(16 * 1024);
  http::response_parser<http::string_body> parser;
  parser.header_limit(8 * 1024);
  parser.body_limit(4 * 1024);
  // Only the header is read, so a refusal body stays unread; a 101 has no body.
  auto [ec, n] = co_await http::async_read_header(sock, buf, parser, kTuple);
  if (ec) co_return fail(UpgradeErrorKind::Io, "reading the upgrade answer: {}", ec.message());
  // Any status other than 101, including 503 from a full relay, becomes Refused with the code and
  // reason.
  if (parser.get().result() != http::status::switching_protocols) {
    co_return fail(UpgradeErrorKind::Refused, "relay answered {} {}", parser.get().result_int(),
                   std::string(parser.get().reason()));
  }
  co_return leftover(buf);
}

}  // namespace quillmet::quic::relay
