#pragma once
// The roots of the public web PKI, known by their SHA-256 fingerprints: the
// build machine's ca-certificates when the program was built, plus any PEM
// files the build setting REACHMARK_EXTRA_PUBLIC_ROOTS names.
#include <string_view>

namespace checker {

// Whether `sha256` (64 lower-case hex digits) is the fingerprint of one of them.
bool IsPublicRoot(std::string_view sha256);

// The folder the build read them from (REACHMARK_PUBLIC_ROOTS_DIR): where the
// running system's distribution keeps its own, perhaps newer, public roots.
extern const std::string_view kPublicRootsFolder;

}  // namespace checker
