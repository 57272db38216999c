#pragma once
// What --version shows: the program's version and those of the libraries it runs with.
#include <string>

namespace checker {

// "Reachmark v1.3.1\n", then one line per library: the version of the OpenSSL and libcurl the
// program runs with (the system's shared libraries on Linux, the ones built in on Windows), and
// of the libraries compiled into it ({fmt}, Asio, nlohmann/json), e.g. "libcurl 7.88.1\n".
std::string VersionText();

}  // namespace checker
