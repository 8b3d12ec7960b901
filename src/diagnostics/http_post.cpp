/*
 * Sends one JSON body by POST on a fresh libcurl easy handle and returns the HTTP status, or a
 * Failure saying whether the request was refused locally (Client) or the exchange failed (Send).
 * Headers are checked before libcurl is touched, libcurl's global setup runs once per process, and
 * once the handle exists it and the header list are freed on every path.
 */
#include "diagnostics/http_post.hpp"

#include <mutex>

#include <curl/curl.h>

namespace quillmet::diagnostics::http_post {
namespace {

// Reports each received chunk as consumed, so the response body is dropped instead of going to
// libcurl's default of stdout.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// curl_global_init is not thread-safe, so concurrent first posts must not both run it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::expected<long, Failure> post_json(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    // A CR or LF would split one header into several lines; a colon in the name would move the
    // name/value boundary.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(Failure{FailureKind::Client, "invalid header value"});
    }
  }
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(Failure{FailureKind::Client, "could not create an HTTP client"});
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // No "100-continue" round trip: the bodies are small and some servers never answer it.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // libcurl writes its detailed failure text here; zero-filled so an empty first byte means it
  // wrote nothing.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl does not copy this buffer, so the body must outlive curl_easy_perform, which blocks
  // until done. The explicit size keeps bytes after any NUL.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Timeouts must not rely on signals, which would be delivered to arbitrary threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Zero or negative leaves libcurl's own default of no total limit.
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Any completed exchange, including 4xx and 5xx answers, is a success that carries its status.
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  std::string message = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::unexpected(Failure{FailureKind::Send, message});
  return status;
}

}  // namespace quillmet::diagnostics::http_post
