#include "error_reporter/error_reporter.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "diagnostics/fatal.hpp"
#include "diagnostics/http_post.hpp"
#include "diagnostics/version.hpp"
#include "runtime_defaults.hpp"

namespace quillmet::error_reporter {
namespace {

struct Reporter {
  std::mutex mu;
  std::optional<Config> config;  // REPORTER
  std::atomic<std::uint64_t> window_start{0};
  std::atomic<std::uint64_t> sent_count{0};
  // Sends still running on their threads.
  std::mutex flight_mu;
  std::condition_variable flight_cv;
  std::size_t in_flight = 0;

  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(flight_mu);
    return flight_cv.wait_for(lock, limit, [&] { return in_flight == 0; });
  }
};

// Never destroyed: a send thread may still run while the process exits.
Reporter& reporter() {
  static Reporter* r = [] {
    auto* created = new Reporter;
    // Let a send that is under way finish before exit handlers tear down the libraries it
    // uses, but never hold the exit up for long.
    std::atexit([] { reporter().wait_idle(std::chrono::seconds(2)); });
    return created;
  }();
  return *r;
}

// A hub that never answers must not pile up threads.
constexpr std::chrono::seconds kSendLimit{30};

void send(std::string url, std::string token, std::string body) {
  struct Done {
    ~Done() {
      auto& r = reporter();
      {
        std::lock_guard lock(r.flight_mu);
        --r.in_flight;
      }
      r.flight_cv.notify_all();
    }
  } done;
  diagnostics::fatal::install_thread_alt_stack_best_effort();
  // The outcome is not looked at: reports are best effort and never retried.
  (void)diagnostics::http_post::post_json(
      {.url = std::move(url), .body = std::move(body), .headers = {{"X-Group-Token", std::move(token)}},
       .total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kSendLimit)});
}

}  // namespace

bool configure(Config config) {
  auto& r = reporter();
  std::lock_guard lock(r.mu);
  if (r.config) return false;
  r.config = std::move(config);
  return true;
}

std::string_view truncate_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  // Back up over continuation bytes so the character that straddles the cut is left out.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string report_body(const Config& config, std::string_view error_type, std::string_view message) {
  nlohmann::ordered_json j;
  j["device_id"] = config.device_id;
  j["error_type"] = std::string(error_type);
  j["message"] = std::string(truncate_utf8(message, kMaxMessageBytes));
  j["node_id"] = config.node_id;
  j["os"] = "linux";
  j["peer_addr"] = nullptr;
  j["version"] = std::string(diagnostics::kProgramVersion);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void report(std::string_view error_type, std::string_view message) {
  auto& r = reporter();
  Config config;
  {
    std::lock_guard lock(r.mu);
    if (!r.config || r.config->hub_base_url.empty() || r.config->group_token.empty()) return;
    config = *r.config;
  }
  std::uint64_t now = runtime_defaults::now_unix_secs();
  std::uint64_t start = r.window_start.load(std::memory_order_acquire);
  if ((now > start ? now - start : 0) >= kWindowSecs + 1) {
    r.sent_count.store(0, std::memory_order_release);
    r.window_start.store(now, std::memory_order_release);
  }
  if (r.sent_count.fetch_add(1, std::memory_order_acq_rel) >= kMaxPerWindow) return;
  auto url = config.hub_base_url + "/api/relay/errors";
  auto body = report_body(config, error_type, message);
  {
    std::lock_guard lock(r.flight_mu);
    ++r.in_flight;
  }
  try {
    std::thread(send, std::move(url), std::move(config.group_token), std::move(body)).detach();
  } catch (const std::system_error&) {
    // No thread to send from: the report is dropped like any failed send.
    std::lock_guard lock(r.flight_mu);
    --r.in_flight;
  }
}

void reset_for_test() {
  auto& r = reporter();
  r.wait_idle(kSendLimit + std::chrono::seconds(5));
  std::lock_guard lock(r.mu);
  r.config.reset();
  r.window_start.store(0);
  r.sent_count.store(0);
}

}  // namespace quillmet::error_reporter
