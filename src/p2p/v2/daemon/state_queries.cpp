/*
 * Gives the daemon a stable node id. It is read from the node_id file in the data folder when that
 * file holds a nonzero decimal number; otherwise a fresh id is generated and written through
 * fs::write_atomic. A write failure is only logged, so the id still serves this run.
 */
#include "p2p/v2/daemon/state_queries.hpp"

#include <charconv>
#include <string>

#include <unistd.h>

#include "common/debug_text.hpp"
#include "common/fs.hpp"
#include "logging/data_folder.hpp"
#include "logging/log.hpp"
#include "runtime_defaults.hpp"

namespace quillmet::p2p::v2::daemon::state_queries {
namespace {

constexpr logging::Target kLog{"quillmet::p2p::v2::daemon::state_queries"};

std::string_view trim(std::string_view s) {
  auto ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::uint64_t generate_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(runtime_defaults::wall_now().time_since_epoch()).count();
  std::uint64_t clock = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  auto pid = static_cast<std::uint64_t>(static_cast<std::uint32_t>(::getpid()));
  // The wall clock in nanoseconds fills the id, with the process id folded into the upper 32 bits;
  // for example, pid 7 flips bits 32 to 34.
  return clock ^ (pid << 32);
}

}  // namespace

std::uint64_t load_or_generate_node_id() { return load_or_generate_node_id_in(logging::detail::data_folder()); }

std::uint64_t load_or_generate_node_id_in(const std::filesystem::path& data_dir) {
  auto path = data_dir / "node_id";
  if (auto text = fs::read_text(path)) {
    auto t = trim(*text);
    std::uint64_t id = 0;
    auto [p, e] = std::from_chars(t.data(), t.data() + t.size(), id);
    // The whole trimmed text must parse: "12abc", an empty file and "0" all lead to a new id.
    if (e == std::errc() && p == t.data() + t.size() && !t.empty() && id != 0) {
      kLog.info("Loaded persistent node_id: {:x}", id);
      return id;
    }
  }
  std::uint64_t id = generate_id();
  std::error_code ec;
  // An error here is ignored; write_atomic then reports the failure.
  std::filesystem::create_directories(data_dir, ec);
  if (auto r = fs::write_atomic(path, std::to_string(id)); !r) {
    kLog.warn("Generated node_id {:x} but could not persist it to {}: {} — it will not survive restart", id,
              path.string(), r.error().message());
    return id;
  }
  kLog.info("Generated new persistent node_id: {:x}", id);
  return id;
}

}  // namespace quillmet::p2p::v2::daemon::state_queries
