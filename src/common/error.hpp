#pragma once
// Errors are values: a module declares `enum class FooErrorKind` and uses Error<FooErrorKind>,
// whose message is the module's display text ("invalid header: bad tag"). Fallible functions
// return std::expected<T, Error<Kind>>.

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quillmet {

template <class Kind>
struct Error {
  Kind kind{};
  std::string message;

  const std::string& text() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T, class Kind>
using Result = std::expected<T, Error<Kind>>;

template <class Kind>
std::unexpected<Error<Kind>> fail(Kind kind, std::string message) {
  return std::unexpected(Error<Kind>{kind, std::move(message)});
}

template <class Kind, class... Args>
std::unexpected<Error<Kind>> fail(Kind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error<Kind>{kind, fmt::format(f, std::forward<Args>(args)...)});
}

}  // namespace quillmet

template <class Kind>
struct fmt::formatter<quillmet::Error<Kind>> : fmt::formatter<std::string> {
  auto format(const quillmet::Error<Kind>& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message, ctx);
  }
};
