#include "support/temp_dir.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace testsupport {

TempDir::TempDir(const std::string& prefix, const std::filesystem::path& parent) {
  // A new directory with a random suffix, as mkdtemp makes it, on every system:
  // create_directory fails on a name that exists, so no two tests share one.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name.push_back(kAlphabet[pick(random)]);
    std::error_code ec;
    if (std::filesystem::create_directory(parent / name, ec)) {
      path_ = parent / name;
      return;
    }
    if (ec) {
      std::fprintf(stderr, "cannot make a directory in %s: %s\n", parent.string().c_str(), ec.message().c_str());
      std::abort();
    }
  }
  std::fprintf(stderr, "cannot make a directory in %s\n", parent.string().c_str());
  std::abort();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace testsupport
