/*
 * Implements the clipboard on X11 with xclip, reading TARGETS first and then only the offered
 * data, in the order image, single file, text. A write starts an xclip that serves the selection
 * for as long as it lives. That process is kept in owner_, guarded by owner_mu_, and is replaced
 * on the next write, ended by the destructor, or handed to a background reaper by detach.
 * get_content drops an owner that has already exited. set_content waits briefly for the previous
 * owner to quit once the new one has taken over.
 */
#include "clipboard/x11.hpp"

#include <array>
#include <thread>

#include "clipboard/file_list.hpp"
#include "clipboard/reaper.hpp"
#include "display_utils.hpp"
#include "logging/log.hpp"
#include "utils/utils.hpp"

namespace quillmet::clipboard {
namespace {

constexpr std::string_view kLogName = "quillmet::clipboard::x11";
constexpr logging::Target kLog{kLogName};

// Input is written in 64 KiB chunks. Above 1 MiB each chunk is followed by a 5 ms pause, so a 2
// MiB image takes 32 chunks and about 160 ms of pauses.
constexpr std::size_t kChunk = 65536;
constexpr std::size_t kPausedAbove = 1024 * 1024;
constexpr auto kChunkPause = std::chrono::milliseconds(5);
// The previous owner is polled every 5 ms for up to 500 ms, about 100 checks, before it is killed.
constexpr auto kHandOverGrace = std::chrono::milliseconds(500);
constexpr auto kHandOverPoll = std::chrono::milliseconds(5);

const std::string kProgram{X11Clipboard::kTool};

// Example: target "TARGETS" gives "-selection clipboard -t TARGETS -o", and an empty target leaves
// out the -t pair.
std::vector<std::string> read_args(std::string_view target) {
  std::vector<std::string> args{"-selection", "clipboard"};
  if (!target.empty()) {
    args.emplace_back("-t");
    args.emplace_back(target);
  }
  args.emplace_back("-o");
  return args;
}

std::string write_error_text(const std::error_code& ec, std::chrono::milliseconds limit) {
  if (ec == std::errc::timed_out) return fmt::format("Timeout after {}ms", limit.count());
  return ec.message();
}

}  // namespace

// Destroying this object kills the xclip serving the written content, unless detach has taken it
// out of owner_ first.
X11Clipboard::~X11Clipboard() {
  std::lock_guard lock(owner_mu_);
  if (owner_) {
    kLog.debug("Killing previous xclip pid={}", owner_->pid());
    (void)owner_->kill();
    (void)owner_->wait();
    owner_.reset();
  }
}

std::optional<pid_t> X11Clipboard::owner_pid() const {
  std::lock_guard lock(owner_mu_);
  if (!owner_) return std::nullopt;
  return owner_->pid();
}

bool X11Clipboard::targets_has_file_uris(std::string_view targets) {
  return targets.find("text/uri-list") != std::string_view::npos ||
         targets.find("x-special/gnome-copied-files") != std::string_view::npos;
}

bool X11Clipboard::targets_has_text(std::string_view targets) {
  static constexpr std::array<std::string_view, 4> kText{"UTF8_STRING", "STRING", "TEXT", "text/plain"};
  std::size_t pos = 0;
  // A target counts only when a whole trimmed line equals one of the four names, so
  // "text/plain;charset=utf-8" does not match. The loop runs while pos <= size so a last line
  // without a newline is still checked. Empty input returns false.
  while (pos <= targets.size()) {
    auto nl = targets.find('\n', pos);
    auto line = targets.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    auto first = line.find_first_not_of(" \t\r\v\f");
    auto last = line.find_last_not_of(" \t\r\v\f");
    if (first != std::string_view::npos) {
      line = line.substr(first, last - first + 1);
      for (auto t : kText) {
        if (line == t) return true;
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

bool X11Clipboard::looks_incomplete(ByteView image) {
  static constexpr std::array<std::uint8_t, 8> kSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // Any data under 45 bytes counts as incomplete, PNG or not. This check also ensures the eight
  // signature bytes exist before they are compared.
  if (image.size() < 45) return true;
  bool png = std::equal(kSignature.begin(), kSignature.end(), image.begin());
  // A PNG ends with the IEND chunk type followed by its 4-byte CRC, so the type sits 8 bytes
  // before the end. Data of 45 bytes or more without the PNG signature is treated as complete.
  return png && as_chars(image.subspan(image.size() - 8, 4)) != "IEND";
}

ClipResult<void> X11Clipboard::check_tool() { return utils::check_tool_available(kProgram, kInstallHint); }

bool X11Clipboard::is_available() { return check_tool().has_value() && display_utils::x11_display_available(); }

ClipResult<std::string> X11Clipboard::read_targets() {
  auto out = utils::run_command_native_timeout(kProgram, read_args("TARGETS"));
  if (!out) return std::unexpected(clipboard_error::read_failed(out.error()));
  return utils::utf8_lossy(out->out);
}

ClipResult<ClipContent> X11Clipboard::get_content() {
  kLog.trace("X11Clipboard: getting content from clipboard");
  if (auto t = check_tool(); !t) return std::unexpected(t.error());
  {
    std::lock_guard lock(owner_mu_);
    if (owner_) {
      // A successful try_wait with a status means the owner has exited. It is dropped so that the
      // destructor and the next write skip their kill-and-wait on it.
      auto st = owner_->try_wait();
      if (st && *st) {
        owner_.reset();
        kLog.debug("Reaped clipboard-owner xclip that exited on its own");
      }
    }
  }
  // A failed TARGETS read becomes an empty list and ends in the no-image error.
  auto targets = read_targets().value_or("");
  if (utils::has_image_type(targets)) {
    if (auto image = get_image()) return ClipContent::image(std::move(image->data), "image/png");
  }
  if (targets_has_file_uris(targets)) {
    if (auto files = read_file_uris()) {
      auto outcome = content_from_files(*files, "X11Clipboard");
      if (outcome.kind == FilesOutcome::Kind::Content) return std::move(outcome.content);
      // Refused returns here so the file list is not synced as text. A read error or Fallback goes
      // on to the text check.
      if (outcome.kind == FilesOutcome::Kind::Refused) return std::unexpected(clipboard_error::no_image());
    }
  }
  if (targets_has_text(targets)) {
    auto out = utils::run_command_native_timeout(kProgram, read_args(""));
    if (!out) return std::unexpected(clipboard_error::read_failed(out.error()));
    if (!out->status.success()) return std::unexpected(clipboard_error::read_failed(utils::utf8_lossy(out->err)));
    return ClipContent::text(utils::utf8_lossy(out->out));
  }
  return std::unexpected(clipboard_error::no_image());
}

ClipResult<ImageData> X11Clipboard::get_image() {
  kLog.trace("X11Clipboard: getting image from clipboard");
  if (auto t = check_tool(); !t) return std::unexpected(t.error());
  auto targets = read_targets();
  if (!targets) kLog.debug("xclip timeout/error: {}", targets.error().text());
  if (!targets || !utils::has_image_type(*targets)) {
    kLog.debug("X11Clipboard: no image in clipboard");
    return std::unexpected(clipboard_error::no_image());
  }
  // The image is always requested as image/png.
  auto out = utils::run_command_native_timeout(kProgram, read_args("image/png"));
  if (!out) {
    kLog.error("X11Clipboard: failed to read clipboard: {}", out.error());
    return std::unexpected(clipboard_error::read_failed(out.error()));
  }
  if (!out->status.success()) {
    auto err = utils::utf8_lossy(out->err);
    kLog.error("X11Clipboard: xclip failed: {}", err);
    return std::unexpected(clipboard_error::read_failed(err));
  }
  if (out->out.empty()) {
    kLog.debug("X11Clipboard: empty output from xclip");
    return std::unexpected(clipboard_error::no_image());
  }
  // A PNG still being written reads as no image, so a truncated image is not synced.
  if (looks_incomplete(out->out)) {
    kLog.debug("X11Clipboard: incomplete PNG ({} bytes, no IEND) — owner still writing, retrying next poll",
               out->out.size());
    return std::unexpected(clipboard_error::no_image());
  }
  kLog.debug("X11Clipboard: successfully read {} bytes", out->out.size());
  return ImageData{std::move(out->out), utils::generate_unique_filename()};
}

ClipResult<std::vector<std::filesystem::path>> X11Clipboard::read_file_uris() {
  auto out = utils::run_command_native_timeout(kProgram, read_args("text/uri-list"));
  if (!out) return std::unexpected(clipboard_error::read_failed(out.error()));
  if (!out->status.success()) return std::unexpected(clipboard_error::read_failed(utils::utf8_lossy(out->err)));
  auto paths = parse_file_uris(utils::utf8_lossy(out->out));
  kLog.debug("X11Clipboard: found {} file URIs", paths.size());
  return paths;
}

ClipResult<std::vector<std::filesystem::path>> X11Clipboard::get_files() {
  kLog.debug("X11Clipboard: checking for files in clipboard");
  if (auto t = check_tool(); !t) return std::unexpected(t.error());
  auto targets = read_targets();
  if (!targets) {
    kLog.debug("xclip timeout/error: {}", targets.error().text());
    // A failed TARGETS read gives an empty list, not an error.
    return std::vector<std::filesystem::path>{};
  }
  if (targets_has_file_uris(*targets)) return read_file_uris();
  return std::vector<std::filesystem::path>{};
}

ClipResult<void> X11Clipboard::set_content(const ClipContent& item) {
  kLog.debug("X11Clipboard: setting clipboard content");
  if (auto t = check_tool(); !t) return std::unexpected(t.error());
  std::optional<utils::Child> previous;
  {
    std::lock_guard lock(owner_mu_);
    // owner_ is emptied at once, so detach or the destructor running meanwhile do not touch the
    // process being replaced.
    previous = std::exchange(owner_, std::nullopt);
  }
  // On the failure paths the previous owner keeps serving the old content until it loses the
  // selection; a reaper waits for it so that it does not linger as a zombie.
  auto release_previous = [&] {
    if (previous) reap_in_background(std::move(*previous), kLogName);
  };

  std::vector<std::string> args{"-selection", "clipboard"};
  // Images get their MIME type and file items application/octet-stream. Text gets no -t at all.
  if (const auto* image = item.content_type.as_image()) {
    args.insert(args.end(), {"-t", image->mime});
  } else if (item.content_type.is_file()) {
    args.insert(args.end(), {"-t", "application/octet-stream"});
  }
  // -quiet keeps xclip in the foreground as this child, so owner_ tracks the process that serves
  // the selection.
  args.insert(args.end(), {"-quiet", "-i"});
  auto child = utils::Child::spawn(kProgram, args, {.in = utils::Stdio::Pipe, .out = utils::Stdio::Null, .err = utils::Stdio::Null, .own_process_group = true});
  if (!child) {
    kLog.error("X11Clipboard: failed to spawn xclip: {}", child.error().message());
    release_previous();
    return std::unexpected(clipboard_error::write_failed(child.error().message()));
  }
  if (!child->has_stdin()) {
    release_previous();
    return std::unexpected(clipboard_error::write_failed("Failed to get stdin"));
  }
  ByteView data = item.data;
  bool paced = data.size() > kPausedAbove;
  for (std::size_t off = 0; off < data.size(); off += kChunk) {
    auto chunk = data.subspan(off, std::min(kChunk, data.size() - off));
    // Each chunk gets the full write_limit_, so a large input can wait longer in total than one
    // limit.
    if (auto w = child->write_stdin(chunk, write_limit_); !w) {
      auto why = write_error_text(w.error(), write_limit_);
      kLog.error("X11Clipboard: failed to write chunk to xclip stdin: {}", why);
      child->close_stdin();
      (void)child->kill();
      (void)child->wait();
      // A failed write kills the new xclip and leaves the previous owner, still serving the old
      // content, to the reaper.
      release_previous();
      return std::unexpected(clipboard_error::write_failed(why));
    }
    // Lets xclip keep up with a large input.
    if (paced) std::this_thread::sleep_for(kChunkPause);
  }
  child->close_stdin();
  auto new_pid = child->pid();
  {
    std::lock_guard lock(owner_mu_);
    // The new owner is stored before the handover wait, so owner_pid and detach see it during that
    // wait.
    owner_ = std::move(*child);
  }
  if (previous) {
    // The new owner holds the selection by now or soon; the old one quits when it loses it.
    auto deadline = utils::Clock::now() + kHandOverGrace;
    bool gone = false;
    for (;;) {
      auto st = previous->try_wait();
      // A try_wait error ends the wait with gone still false, so that owner is killed like one
      // that did not yield in time.
      if (!st) break;
      if (*st) {
        gone = true;
        break;
      }
      if (utils::Clock::now() >= deadline) break;
      std::this_thread::sleep_for(kHandOverPoll);
    }
    if (!gone) {
      kLog.debug("X11Clipboard: previous owner xclip pid={} did not yield within 500ms — killing", previous->pid());
      (void)previous->kill();
      (void)previous->wait();
    }
  }
  kLog.info("X11Clipboard: wrote {} bytes to clipboard (xclip pid={}, -quiet mode)", item.data.size(), new_pid);
  return {};
}

void X11Clipboard::detach() {
  std::optional<utils::Child> owner;
  {
    std::lock_guard lock(owner_mu_);
    // The owner is taken out under the lock and a reaper waits for it, so the destructor no longer
    // kills it and the written content stays served until that xclip exits.
    owner = std::exchange(owner_, std::nullopt);
  }
  if (!owner) return;
  kLog.debug("Detaching xclip pid={}, spawning reaper thread", owner->pid());
  reap_in_background(std::move(*owner), kLogName);
}

}  // namespace quillmet::clipboard
