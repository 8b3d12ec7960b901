#pragma once
// The clipboard on Wayland through wl-paste (list types, read) and wl-copy (write). A write
// waits for wl-copy to hand the content to its own background server and exit.

#include <chrono>
#include <string>
#include <string_view>

#include "clipboard/mod.hpp"

namespace quillmet::clipboard {

class WaylandClipboard final : public Clipboard {
 public:
  static constexpr std::string_view kTool = "wl-paste";
  static constexpr std::string_view kWriteTool = "wl-copy";
  static constexpr std::string_view kInstallHint = "sudo pacman -S wl-clipboard";

  bool is_available() override;
  ClipResult<ImageData> get_image() override;
  ClipResult<ClipContent> get_content() override;
  ClipResult<void> set_content(const ClipContent& item) override;
  ClipResult<std::vector<std::filesystem::path>> get_files() override;

  // How long a write may wait for wl-copy to take its input and to exit.
  void set_write_limit(std::chrono::milliseconds limit) { write_limit_ = limit; }

  static bool types_has_file_uris(std::string_view types);
  static bool types_has_text(std::string_view types);

 private:
  ClipResult<void> check_tool();
  ClipResult<std::string> read_types();
  ClipResult<std::vector<std::filesystem::path>> read_file_uris();

  std::chrono::milliseconds write_limit_{3000};
};

}  // namespace quillmet::clipboard
