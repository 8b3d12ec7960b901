#pragma once
// The process-wide log facade. Modules log through a Target named by their module path
// ("quillmet::p2p::v2::daemon::event_loop"); outputs are installed once per process by the
// run mode. Records are filtered before they are formatted.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quillmet::logging {

// Record levels from least to most verbose; as a filter, Off passes nothing.
enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE", "OFF"

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

class Output {
 public:
  virtual ~Output() = default;
  // Called under the branch's lock, one record at a time.
  virtual void write(const Record& record) = 0;
};

struct Branch {
  std::shared_ptr<Output> output;
  Level level = Level::Info;
  // Per-target caps: a cap name matches a target equal to it or beginning with "name::";
  // the longest matching name decides.
  std::vector<std::pair<std::string, Level>> caps;
};

// Installs the global dispatcher; fails (with the facade's refusal text) when one exists.
bool install(std::vector<Branch> branches, std::string* refusal = nullptr);
bool installed();

bool enabled(Level level, std::string_view target);
void dispatch(Level level, std::string_view target, std::string_view message);

// The line tag: empty for the program's own targets, otherwise "[first segment]".
std::string foreign_target_tag(std::string_view target);
// Whether a record passes a branch's level and caps.
bool passes(const Branch& branch, Level level, std::string_view target);

// "[{level}]{tag} {message}" (standard error) and "[{time}][{level}]{tag} {message}" (file),
// each without the line end.
std::string stderr_line(const Record& record);
std::string file_line(const Record& record);

// Local time as "%Y-%m-%d %H:%M:%S.mmm".
std::string local_time_text(std::chrono::system_clock::time_point t);

class StderrOutput final : public Output {
 public:
  void write(const Record& record) override;
};

class Target {
 public:
  constexpr explicit Target(std::string_view name) : name_(name) {}
  constexpr std::string_view name() const { return name_; }

  bool enabled(Level level) const { return logging::enabled(level, name_); }

  template <class... A>
  void log(Level level, fmt::format_string<A...> f, A&&... args) const {
    if (!logging::enabled(level, name_)) return;
    dispatch(level, name_, fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const { log(Level::Error, f, std::forward<A>(a)...); }
  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... a) const { log(Level::Warn, f, std::forward<A>(a)...); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const { log(Level::Info, f, std::forward<A>(a)...); }
  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const { log(Level::Debug, f, std::forward<A>(a)...); }
  template <class... A>
  void trace(fmt::format_string<A...> f, A&&... a) const { log(Level::Trace, f, std::forward<A>(a)...); }

 private:
  std::string_view name_;
};

// Tests only: collects every record (all levels) while alive, alongside any installed output.
class Capture {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
  };
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Line> lines() const;
  // True when some record's message contains `needle` (at `level` or any level).
  bool contains(std::string_view needle) const;
  bool contains(Level level, std::string_view needle) const;
  std::size_t count(std::string_view needle) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};


// ---- Process set-up (once per run mode) ----

// Installs the two outputs (standard error and the capped "quillmet.log" in the data folder)
// at the program level with the target caps, then logs "logging initialized: ...". Never
// fails: a log file that cannot be capped is opened plainly, one that cannot be opened is
// left out; a second call only prints a warning.
void init_logging(bool verbose);
// The same with the log file's folder given (the data folder in init_logging).
void init_logging_in(const std::filesystem::path& folder, bool verbose);

// DEBUG with `verbose` or when QUILLMET_VERBOSE is present (any value), else INFO.
Level program_level(bool verbose);
// The variable as whole megabytes, in bytes; absent, unparsable or zero gives the default.
std::uint64_t env_mb(const char* name, std::uint64_t default_mb);
// DEBUG when QUILLMET_DEBUG_IROH is exactly "1", else `default_filter`.
Level iroh_stack_level(Level default_filter);
// The caps of the networking packages, identical on both outputs.
std::vector<std::pair<std::string, Level>> target_caps();

// The once-set switch of the optional diagnostic lines: QUILLMET_DEBUG_TELEMETRY == "1" or
// the setting, fixed by the first call; later calls change nothing. Unset reads as off.
void init_diagnostic_telemetry(bool setting);
bool diagnostic_telemetry_enabled();
// Tests only.
void reset_diagnostic_telemetry_for_test();

// Tests only: drops the installed dispatcher so install() can run again.
void uninstall_for_test();

}  // namespace quillmet::logging
