#pragma once
// A fresh directory for one test, removed with everything in it when the object goes.
#include <filesystem>
#include <string>

namespace testsupport {

class TempDir {
 public:
  // Makes a new directory below `parent` (default: the system's temporary directory) whose name
  // starts with `prefix`. Stops the test program if that fails (nothing can run without it).
  explicit TempDir(const std::string& prefix = "reachmark-test-",
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file, or an empty text when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace testsupport
