// Process entry. Subcommands and run modes are added to this table as they land; until then
// the program answers --version/--help and otherwise prints the no-command notice.
#include <cstdio>
#include <string_view>

#include "logging/log.hpp"

namespace {

constexpr std::string_view kVersion = "0.8.89";

void print_usage() {
  std::fputs(
      "quillmet: peer-to-peer clipboard and file sync\n\n"
      "Usage: quillmet [--verbose] <COMMAND>\n\n"
      "Options:\n"
      "  -h, --help     Print help\n"
      "  -V, --version  Print version\n",
      stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  // Arguments are checked in order. The first --version or --help answers at once, and "-v" only
  // sets verbose. Anything else exits with 2, so "quillmet -v --help" prints help while "quillmet
  // foo --help" fails.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-V") {
      std::printf("quillmet %s\n", kVersion.data());
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      print_usage();
      return 0;
    }
    if (arg == "--verbose" || arg == "-v") {
      verbose = true;
      continue;
    }
    std::fprintf(stderr, "error: unrecognized subcommand '%s'\n\nFor more information, try '--help'.\n", argv[i]);
    return 2;
  }
  // Standard error only, at DEBUG or INFO with no caps; the result of install is not checked.
  quillmet::logging::install({quillmet::logging::Branch{
      std::make_shared<quillmet::logging::StderrOutput>(),
      verbose ? quillmet::logging::Level::Debug : quillmet::logging::Level::Info, {}}});
  std::fputs(
      "No display available and no command specified.\n"
      "Run 'quillmet --help' to see available commands.\n"
      "Or run 'quillmet daemon' to start in headless mode.\n",
      stderr);
  // Exit code 1 for no command, distinct from 2 for bad arguments and 0 for help or version.
  return 1;
}
