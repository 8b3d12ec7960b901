#pragma once
// One blocking JSON POST through libcurl, for the crash upload and the error reports.

#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace quillmet::diagnostics::http_post {

struct Request {
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beside Content-Type
  std::chrono::milliseconds total_timeout{0};                 // 0: no limit of its own
};

enum class FailureKind { Client, Send };
struct Failure {
  FailureKind kind = FailureKind::Send;
  std::string message;
};

// The answer's status code, or why nothing was answered. A header value with a line break is
// refused before anything is sent.
std::expected<long, Failure> post_json(const Request& request);

}  // namespace quillmet::diagnostics::http_post
