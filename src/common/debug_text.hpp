#pragma once
// The debug text forms that messages and stored texts of this system use: quoted, escaped
// strings and paths ("\"/tmp/a b\""), Some(..)/None, and short durations ("45s", "1.5s",
// "250ms"). Everything that prints these goes through here.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmet::debug_text {

std::string quote(std::string_view s);
std::string quote_path(const std::filesystem::path& p);
std::string duration(std::chrono::nanoseconds d);

template <class D>
  requires requires(D d) { std::chrono::duration_cast<std::chrono::nanoseconds>(d); }
std::string duration(D d) {
  return duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

template <class T, class F>
std::string option(const std::optional<T>& v, F&& show) {
  if (!v) return "None";
  return "Some(" + std::string(show(*v)) + ")";
}

inline std::string option_quote(const std::optional<std::string>& v) {
  return option(v, [](const std::string& s) { return quote(s); });
}

}  // namespace quillmet::debug_text
