#pragma once
#include <string_view>

namespace quillmet::diagnostics {

// The program version as the crash evidence and reports carry it.
inline constexpr std::string_view kProgramVersion = "0.8.89";

}  // namespace quillmet::diagnostics
