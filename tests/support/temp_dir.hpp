/*
 * Creates a unique directory under the system temp path with mkdtemp and deletes it recursively on
 * destruction. Copying is disabled, so exactly one object owns and removes each directory.
 */
#pragma once
// A fresh temporary folder removed at the end of the test.
#include <filesystem>
#include <string>

#include <stdlib.h>

namespace quillmet::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillmet-test-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's writable buffer;
    // path_ is set only after that succeeds.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // Uses the error_code overload so a failed removal cannot throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace quillmet::test
