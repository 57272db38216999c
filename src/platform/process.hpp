#pragma once
// Process-wide settings and facts that differ between operating systems.
#include <ctime>
#include <string>

namespace platform {

// Makes a write to a connection the peer has closed fail with an error
// instead of ending the process (SIGPIPE on POSIX systems).
void IgnoreBrokenPipe();

// Puts standard output and standard error into binary mode, so that what the
// program writes reaches them byte for byte ("\n" stays "\n" on Windows, as on
// every other system). Does nothing where streams are always binary.
void UseBinaryStandardStreams();

// The program's file name without its directory. POSIX: the last component of
// `argv0` ("" for a null argv0). Windows: the running executable's own file
// name (reachmark.exe even when it was started as "reachmark"), or, when the
// system cannot tell, the last component of `argv0` after '/' or '\'.
std::string ProgramBaseName(const char* argv0);

// The calendar time of `t` in the local time zone (all fields zero when the
// system cannot convert it). Thread-safe.
std::tm LocalTime(std::time_t t);

}  // namespace platform
