#pragma once
// The HTTP/1.1 upgrade that opens a relay connection. The only file that sees Beast.

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rt/asio.hpp"

namespace quillmet::quic::relay {

enum class UpgradeErrorKind { Io, Refused, BadRequest };
using UpgradeError = Error<UpgradeErrorKind>;

// Server side: reads the request and answers 101, or an error status (503 when full is set).
// Returns the bytes that arrived after the request: they already belong to the framed stream.
rt::Task<Result<Bytes, UpgradeErrorKind>> accept_upgrade(boost::asio::ip::tcp::socket& sock, bool full);

// Client side: sends the request for host and waits for the 101.
rt::Task<Result<Bytes, UpgradeErrorKind>> request_upgrade(boost::asio::ip::tcp::socket& sock, std::string host);

}  // namespace quillmet::quic::relay
