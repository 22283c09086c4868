// A fresh data directory per test, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/paths.h"

namespace platform_test {

class TempDataDir {
 public:
  TempDataDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zizar-platform-XXXXXX").string();
    // mkdtemp writes the unique name over the X characters in tmpl itself, so it needs a writable
    // string.
    path_ = mkdtemp(tmpl.data());
    platform::setDataDirectory(path_);
  }
  ~TempDataDir() {
    // With an error_code a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace platform_test
