// A directory of its own under /tmp for one test's files (state files,
// sockets, scripts, patched images): made at construction, removed with all
// it holds when the object goes, also when an assertion ends the test early
// and where the test took its owner's rights away from a folder in it.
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
    if (path_.empty()) return;
    Open(path_);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  // Gives the owner every right on `dir` and the folders in it again.
  static void Open(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) Open(it->path());
    }
  }

  std::string path_;
};

}  // namespace boardtest
