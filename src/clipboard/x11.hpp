#pragma once
// The clipboard on X11 through xclip, always on the CLIPBOARD selection. A write leaves an
// xclip running in the foreground as the selection's owner; this value keeps it, hands over to
// the next owner, reaps it when it quits and kills it when dropped unless detach() ran.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "clipboard/mod.hpp"
#include "utils/process.hpp"

namespace quillmet::clipboard {

class X11Clipboard final : public Clipboard {
 public:
  static constexpr std::string_view kTool = "xclip";
  static constexpr std::string_view kInstallHint = "sudo pacman -S xclip";

  X11Clipboard() = default;
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  bool is_available() override;
  ClipResult<ImageData> get_image() override;
  ClipResult<ClipContent> get_content() override;
  ClipResult<void> set_content(const ClipContent& item) override;
  void detach() override;
  ClipResult<std::vector<std::filesystem::path>> get_files() override;

  // How long a write may wait for xclip to take more of its input.
  void set_write_limit(std::chrono::milliseconds limit) { write_limit_ = limit; }
  std::optional<pid_t> owner_pid() const;

  static bool targets_has_file_uris(std::string_view targets);
  static bool targets_has_text(std::string_view targets);
  // Too short, or a PNG without its end chunk yet: the owner is still writing.
  static bool looks_incomplete(ByteView image);

 private:
  ClipResult<void> check_tool();
  ClipResult<std::string> read_targets();
  ClipResult<std::vector<std::filesystem::path>> read_file_uris();

  mutable std::mutex owner_mu_;
  std::optional<utils::Child> owner_;
  std::chrono::milliseconds write_limit_{3000};
};

}  // namespace quillmet::clipboard
