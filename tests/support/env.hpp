/*
 * Records each variable's prior value before changing it, and the destructor reapplies those
 * records newest first. A variable set twice therefore ends at the value it had before the first
 * set.
 */
#pragma once
// Sets or unsets environment variables for the length of one test and restores them after.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmet::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // nullopt unsets the variable.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    // Newest first matters when one name was set more than once: its oldest record holds the
    // original value and is applied last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  ScopedEnv& set(const std::string& name, const std::optional<std::string>& value) {
    save(name);
    apply(name, value);
    return *this;
  }
  ScopedEnv& set(const std::string& name, const char* value) { return set(name, std::optional<std::string>(value)); }
  ScopedEnv& unset(const std::string& name) { return set(name, std::nullopt); }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // An absent variable is saved as nullopt, so restoring unsets it rather than setting it empty.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quillmet::test
