// Process set-up of the log outputs.
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include "logging/capped_writer.hpp"
#include "logging/data_folder.hpp"
#include "logging/log.hpp"

namespace quillmet::logging {
namespace {

// Its name starts with "quillmet", so its lines carry no bracketed tag in either output.
constexpr Target kLog{"quillmet::logging"};
constexpr std::uint64_t kMiB = 1024 * 1024;

// The p2p stack's packages are chatty; only their errors reach the outputs unless
// QUILLMET_DEBUG_IROH asks for more.
constexpr std::string_view kP2pStackTargets[] = {
    "iroh",          "tracing",          "netlink_packet_route", "netlink_packet_core", "hickory_proto",
    "hickory_resolver", "hickory_net",   "quinn",                "quinn_proto",         "netwatch",
};
// Capped on its own, after the stack list; as a longer name than "iroh", it is the cap that
// decides for its records in passes.
constexpr std::string_view kSocketTransportsTarget = "iroh::magicsock";
constexpr std::string_view kRelayTarget = "iroh_relay";
constexpr std::string_view kMdnsTarget = "mdns_sd";

// Owns a descriptor and closes it on destruction; moving leaves -1 behind, so only one object
// closes it.
class PlainFile {
 public:
  explicit PlainFile(int fd) : fd_(fd) {}
  PlainFile(PlainFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~PlainFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Loops because write may accept fewer bytes than asked and retries when a signal interrupts it.
  // It reports the full size only after every byte went out.
  std::expected<std::size_t, std::error_code> write(std::string_view bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      auto w = ::write(fd_, bytes.data() + off, bytes.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::error_code(errno, std::generic_category()));
      }
      off += static_cast<std::size_t>(w);
    }
    return bytes.size();
  }

 private:
  int fd_;
};

class FileOutput final : public Output {
 public:
  explicit FileOutput(std::variant<CappedLogWriter, PlainFile> sink) : sink_(std::move(sink)) {}
  // On a failed write the error and the whole line go to standard error instead, so the record is
  // not silently lost.
  void write(const Record& record) override {
    auto line = file_line(record);
    line += '\n';
    auto r = std::visit([&](auto& s) { return s.write(line); }, sink_);
    if (!r) {
      auto msg = fmt::format("log file write failed: {}; record: {}", r.error().message(), line);
      std::fwrite(msg.data(), 1, msg.size(), stderr);
    }
  }

 private:
  std::variant<CappedLogWriter, PlainFile> sink_;
};

// Prefers the capped writer. When that cannot open, falls back to an append-only file readable
// only by the owner. Returns null when both fail, and the caller then leaves the file branch out.
std::shared_ptr<Output> open_file_output(const std::filesystem::path& path, std::uint64_t total, std::uint64_t file) {
  if (auto w = CappedLogWriter::open(path, total, file)) return std::make_shared<FileOutput>(std::move(*w));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  return std::make_shared<FileOutput>(PlainFile(fd));
}

std::atomic<int> g_telemetry{-1};  // -1 unset, 0 off, 1 on

}  // namespace

Level program_level(bool verbose) {
  // Only presence is tested, so QUILLMET_VERBOSE=0 or an empty value still gives DEBUG.
  return verbose || std::getenv("QUILLMET_VERBOSE") ? Level::Debug : Level::Info;
}

std::uint64_t env_mb(const char* name, std::uint64_t default_mb) {
  std::uint64_t mb = default_mb;
  if (const char* v = std::getenv(name)) {
    std::string_view s(v);
    std::uint64_t parsed = 0;
    auto [p, e] = std::from_chars(s.data(), s.data() + s.size(), parsed);
    // Only a whole, non-zero decimal number replaces the default: "25" gives 25 × 1048576 =
    // 26214400 bytes, while "25MB", "-5", "" and "0" keep the default.
    if (e == std::errc() && p == s.data() + s.size() && !s.empty() && parsed != 0) mb = parsed;
  }
  // Saturate instead of wrapping for absurd values.
  return mb > UINT64_MAX / kMiB ? UINT64_MAX : mb * kMiB;
}

Level iroh_stack_level(Level default_filter) {
  const char* v = std::getenv("QUILLMET_DEBUG_IROH");
  return v && std::string_view(v) == "1" ? Level::Debug : default_filter;
}

std::vector<std::pair<std::string, Level>> target_caps() {
  std::vector<std::pair<std::string, Level>> caps;
  // Replaces the level of a name already present, so each name appears once and the last setting
  // wins.
  auto set = [&](std::string_view name, Level level) {
    for (auto& c : caps) {
      if (c.first == name) {
        c.second = level;
        return;
      }
    }
    caps.emplace_back(std::string(name), level);
  };
  // ERROR by default, DEBUG for the whole list with QUILLMET_DEBUG_IROH=1; the socket and mDNS
  // caps below stay at WARN either way.
  Level stack = iroh_stack_level(Level::Error);
  for (auto t : kP2pStackTargets) set(t, stack);
  set(kSocketTransportsTarget, Level::Warn);
  set(kRelayTarget, iroh_stack_level(Level::Warn));
  set(kMdnsTarget, Level::Warn);
  return caps;
}

void init_logging(bool verbose) { init_logging_in(detail::data_folder(), verbose); }

void init_logging_in(const std::filesystem::path& folder, bool verbose) {
  Level level = program_level(verbose);
  std::error_code ec;
  // Errors are ignored here; if the folder is missing, opening the log file fails and only
  // standard error remains.
  std::filesystem::create_directories(folder, ec);
  auto path = folder / "quillmet.log";
  std::uint64_t total = env_mb("QUILLMET_LOG_MAX_TOTAL_MB", 100);
  std::uint64_t file = effective_file_cap(total, env_mb("QUILLMET_LOG_MAX_FILE_MB", 20));
  auto caps = target_caps();

  std::vector<Branch> branches;
  if (auto out = open_file_output(path, total, file)) branches.push_back(Branch{std::move(out), level, caps});
  branches.push_back(Branch{std::make_shared<StderrOutput>(), level, caps});
  std::string refusal;
  // Refused when outputs are already installed; the branches built here are then dropped and no
  // start-up line is logged.
  if (!install(std::move(branches), &refusal)) {
    std::fprintf(stderr, "Warning: failed to initialize logging: %s\n", refusal.c_str());
    return;
  }
  kLog.info("logging initialized: file_level={}, stderr_level={}, caps=total={}MB/file={}MB", level_name(level),
            level_name(level), total / kMiB, file / kMiB);
}

void init_diagnostic_telemetry(bool setting) {
  const char* v = std::getenv("QUILLMET_DEBUG_TELEMETRY");
  int on = (v && std::string_view(v) == "1") || setting ? 1 : 0;
  int unset = -1;
  // Succeeds only while the value is still -1, so the first call fixes the switch and later calls
  // are silently ignored.
  g_telemetry.compare_exchange_strong(unset, on, std::memory_order_acq_rel);
}

bool diagnostic_telemetry_enabled() { return g_telemetry.load(std::memory_order_acquire) == 1; }

void reset_diagnostic_telemetry_for_test() { g_telemetry.store(-1, std::memory_order_release); }

}  // namespace quillmet::logging
