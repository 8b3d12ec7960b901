/*
 * Binds a TCP socket on loopback to a kernel-chosen port and listens at construction; serve() then
 * runs loop() on one thread that handles one connection at a time. handle() reads up to the blank
 * line, parses the request line and headers, reads the body by Content-Length, answers, then
 * appends the Request under mu_ and notifies cv_, on which wait_for sleeps. The destructor sets
 * stop_ before shutting the socket, so the blocked accept4 fails and loop returns.
 */
#pragma once
// A minimal HTTP/1.1 server on 127.0.0.1 that records every request and answers 200 with an
// empty body. The socket listens from construction, so a child process forked afterwards can
// connect before serve() starts the accept thread in the parent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillmet::test {

class FakeHttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
  };

  // The zeroed address leaves port 0, so the kernel picks a free port, read back below with
  // getsockname.
  FakeHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0) {
      throw std::runtime_error("fake http server: bind failed");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FakeHttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  void serve() {
    thread_ = std::thread([this] { loop(); });
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits until at least n requests arrived (or the limit passes); returns what arrived.
  std::vector<Request> wait_for(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
    // Returns a copy taken under mu_, so it stays valid while the server goes on recording.
    return requests_;
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is retried unless the destructor has set stop_.
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string data;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
      auto n = ::read(c, buf, sizeof buf);
      // A peer that closes before the blank line leaves its request unrecorded.
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
      header_end = data.find("\r\n\r\n");
    }
    Request r;
    std::size_t pos = 0;
    auto line_end = data.find("\r\n");
    auto first = data.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    pos = line_end + 2;
    // A repeated header keeps its last value, and only leading spaces are trimmed from a value.
    while (pos < header_end) {
      auto e = data.find("\r\n", pos);
      auto line = data.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        auto name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        r.headers[name] = value;
      }
      pos = e + 2;
    }
    // Without Content-Length the body is just whatever followed the headers in the same reads; a
    // peer that closes early leaves the body short.
    std::size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    r.body = data.substr(header_end + 4);
    while (r.body.size() < want) {
      auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // The answer goes out before the request is recorded, so a client holding its 200 may not yet
    // find the request in requests().
    [[maybe_unused]] auto w = ::write(c, kAnswer, sizeof kAnswer - 1);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
};

}  // namespace quillmet::test
