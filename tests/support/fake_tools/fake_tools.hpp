#pragma once
// Fake clipboard tools on PATH for one test: PATH holds only `which` and the fake tools
// chosen, so a real xclip or wl-paste of the machine is never run. See fake_tool for the files
// that steer each call.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "support/temp_dir.hpp"

namespace quillmet::test {

// Sets (or unsets) an environment variable for the life of the value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::filesystem::path fake_tool_script() {
  return std::filesystem::path(__FILE__).parent_path() / "fake_tool";
}

// True when no process with this pid runs any more (gone, or a zombie nobody reaped yet).
inline bool process_dead_now(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// A killed process that is not our child dies a moment after the signal: allow it a second.
inline bool process_gone(long pid) {
  for (int i = 0; i < 200; ++i) {
    if (process_dead_now(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class FakeTools {
 public:
  explicit FakeTools(std::initializer_list<const char*> tools = {"xclip", "wl-paste", "wl-copy"})
      : bin_(dir_.path() / "bin"), state_(dir_.path() / "state") {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(state_);
    std::filesystem::create_symlink("/usr/bin/which", bin_ / "which");
    for (const char* t : tools) std::filesystem::create_symlink(fake_tool_script(), bin_ / t);
    path_.emplace("PATH", bin_.string());
    fake_dir_.emplace("QM_FAKE_DIR", state_.string());
  }

  // Writes state/KEY.SUFFIX, e.g. set("xclip.TARGETS", "out", "UTF8_STRING\n").
  void set(const std::string& key, const std::string& suffix, const std::string& content = "") const {
    std::ofstream(state_ / (key + "." + suffix), std::ios::binary) << content;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(state_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(state_ / name); }
  std::vector<std::string> calls() const { return lines("calls"); }
  std::vector<long> pids(const std::string& name = "pids") const {
    std::vector<long> out;
    for (auto& l : lines(name)) out.push_back(std::stol(l));
    return out;
  }
  const std::filesystem::path& state() const { return state_; }

 private:
  std::vector<std::string> lines(const std::string& name) const {
    std::vector<std::string> out;
    std::ifstream in(state_ / name);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  TempDir dir_;
  std::filesystem::path bin_;
  std::filesystem::path state_;
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> fake_dir_;
};

}  // namespace quillmet::test
