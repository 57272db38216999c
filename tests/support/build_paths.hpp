#pragma once
// Where the checkout and the build folder are, for tests that run scripts or programs from them.
// Only build_paths.cpp sees the folders' names, so that every other test file compiles the same
// in every checkout (and a compiler cache can reuse it).
#include <filesystem>

namespace testsupport {

// The checkout's top folder.
std::filesystem::path SourceDir();
// The CMake build folder of these tests.
std::filesystem::path BinaryDir();

}  // namespace testsupport
