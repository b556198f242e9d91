// A directory of its own under /tmp for one test's files (state files,
// sockets, scripts, patched images): made at construction, removed with all
// it holds when the object goes, also when an assertion ends the test early.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace boardtest {

class ScratchDir {
 public:
  // /tmp/PREFIX-XXXXXX; path() is empty when it could not be made.
  explicit ScratchDir(const std::string& prefix) {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace boardtest
