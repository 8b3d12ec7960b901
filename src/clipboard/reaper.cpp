/*
 * Hands a child to a detached thread that owns it, blocks in wait until it exits, then logs its
 * pid.
 */
#include "clipboard/reaper.hpp"

#include <thread>

#include "logging/log.hpp"

namespace quillmet::clipboard {

void reap_in_background(utils::Child child, std::string_view log_target) {
  std::thread([child = std::move(child), log_target]() mutable {
    auto pid = child.pid();
    (void)child.wait();
    logging::Target(log_target).debug("Reaped xclip pid={}", pid);
  }).detach();
}

}  // namespace quillmet::clipboard
