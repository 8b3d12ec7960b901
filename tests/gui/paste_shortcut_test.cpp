/*
 * Checks that default_paste_shortcut_under picks Ctrl+Shift+V for Arch-family systems and Ctrl+V
 * otherwise, reading etc/arch-release and etc/os-release beneath a given root.
 */
#include "gui/paste_shortcut.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quillmet::gui::paste_shortcut {
namespace {

TEST(PasteShortcut, ArchFamilyGetsCtrlShiftV) {
  struct Case {
    const char* arch_release;  // nullptr: no /etc/arch-release
    const char* os_release;    // nullptr: no /etc/os-release
    const char* expected;
  };
  // An arch-release file counts even when empty. In os-release only ID or ID_LIKE matter, quoted
  // or in capitals. NAME and PRETTY_NAME equal to arch do not count, and missing files fall back
  // to ctrl_v.
  const Case cases[] = {
      {nullptr, nullptr, "ctrl_v"},
      {"", nullptr, "ctrl_shift_v"},
      {nullptr, "NAME=\"Arch Linux\"\nID=arch\n", "ctrl_shift_v"},
      {nullptr, "ID=manjaro\nID_LIKE=\"ARCH\"\n", "ctrl_shift_v"},
      {nullptr, "ID=debian\nVERSION_ID=\"12\"\n", "ctrl_v"},
      {nullptr, "NAME=arch\nPRETTY_NAME=arch\n", "ctrl_v"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh root so files from earlier rows cannot leak in.
    test::TempDir root;
    std::filesystem::create_directories(root / "etc");
    if (c.arch_release) std::ofstream(root / "etc/arch-release") << c.arch_release;
    if (c.os_release) std::ofstream(root / "etc/os-release") << c.os_release;
    EXPECT_EQ(default_paste_shortcut_under(root.path()), c.expected)
        << (c.os_release ? c.os_release : "(no os-release)");
  }
}

}  // namespace
}  // namespace quillmet::gui::paste_shortcut
