// Files replaced whole: the new content or the old one, and no temporary file left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceFileAtomically, WritesANewFileAndReplacesAnOldOne) {
  testsupport::TempDir dir;
  const fs::path path = dir.Path() / "reachmark.prom";
  ASSERT_TRUE(ReplaceFileAtomically(path.string(), "first\n"));
  EXPECT_EQ(testsupport::ReadFile(path), "first\n");
  const std::string big(3 << 20, 'x');  // more than one write may take
  ASSERT_TRUE(ReplaceFileAtomically(path.string(), big));
  EXPECT_EQ(testsupport::ReadFile(path), big);
  ASSERT_TRUE(ReplaceFileAtomically(path.string(), ""));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"reachmark.prom"});
}

TEST(ReplaceFileAtomically, NameOfTheFolderItRunsInAndUtf8Names) {
  testsupport::TempDir dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.Path());
  const auto plain = ReplaceFileAtomically("plain.prom", "a");
  const auto utf8 = ReplaceFileAtomically("d\xc3\xa9j\xc3\xa0.prom", "b");
  fs::current_path(cwd);
  ASSERT_TRUE(plain) << plain.error().Text();
  ASSERT_TRUE(utf8) << utf8.error().Text();
  EXPECT_EQ(testsupport::ReadFile(dir.Path() / "plain.prom"), "a");
  EXPECT_EQ(testsupport::ReadFile(dir.Path() / fs::path(u8"d\u00e9j\u00e0.prom")), "b");
}

TEST(ReplaceFileAtomically, ErrorsNameTheFileAndLeaveEverythingAsItWas) {
  testsupport::TempDir dir;
  const fs::path missing = dir.Path() / "no-such-folder" / "x.prom";
  auto st = ReplaceFileAtomically(missing.string(), "x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find(missing.string()), std::string::npos) << st.error().Text();

  // A folder in the file's place cannot be replaced: it stays, and no temporary file is left.
  fs::create_directory(dir.Path() / "taken.prom");
  st = ReplaceFileAtomically((dir.Path() / "taken.prom").string(), "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("cannot replace ")) << st.error().Text();
  EXPECT_TRUE(fs::is_directory(dir.Path() / "taken.prom"));
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"taken.prom"});

  for (const char* bad : {"", "folder/"}) {
    st = ReplaceFileAtomically(bad, "x");
    ASSERT_FALSE(st) << bad;
    EXPECT_NE(st.error().Text().find("not a file name"), std::string::npos) << st.error().Text();
  }
}

#if !defined(_WIN32)
// The file a collector reads may run as another user: a new file is as readable as any the
// umask allows, not for its owner alone.
TEST(ReplaceFileAtomically, NewFileHasTheUmasksPermissions) {
  testsupport::TempDir dir;
  const mode_t old = umask(022);
  const fs::path path = dir.Path() / "m.prom";
  const auto st = ReplaceFileAtomically(path.string(), "x");
  umask(old);
  ASSERT_TRUE(st);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}
#endif

}  // namespace
}  // namespace platform
