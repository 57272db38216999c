/*
 * Wraps two path macros as functions returning std::filesystem::path values.
 */
#include "support/build_paths.hpp"

namespace testsupport {

std::filesystem::path SourceDir() { return REACHMARK_SOURCE_DIR; }
std::filesystem::path BinaryDir() { return REACHMARK_BINARY_DIR; }

}  // namespace testsupport
