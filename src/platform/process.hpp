#pragma once
// Process-wide settings and facts that differ between operating systems.
#include <ctime>
#include <string>
#include <string_view>

namespace platform {

// Makes a write to a connection the peer has closed fail with an error
// instead of ending the process (SIGPIPE on POSIX systems).
void IgnoreBrokenPipe();

// Keeps OpenSSL from reading a configuration file where a Windows user could plant one. OpenSSL
// looks for openssl.cnf (which can load providers and engines, that is code) in the folder its
// build named; on Windows a path of the build machine is a folder that any local user may create
// on the drive the program starts from. The program sets everything it needs in code, so it loads
// no configuration there at all. Call it before anything else uses OpenSSL (libcurl included):
// whichever of the two initialisations comes first holds for the process. Elsewhere it does
// nothing: the system's configuration belongs to its administrator.
void SkipUntrustedCryptoConfig();

// Puts standard output and standard error into binary mode, so that what the
// program writes reaches them byte for byte ("\n" stays "\n" on Windows, as on
// every other system). Does nothing where streams are always binary.
void UseBinaryStandardStreams();

// Write `text` to standard output or standard error at once, whole, and before returning (what
// the stream's FILE object holds is flushed first, so the order of all writes is kept). On a
// Windows console the text arrives in one piece, so that a UTF-8 character is never cut
// between two writes (the C library would write an unbuffered stream a byte or two at a time);
// files and pipes get exactly these bytes, everywhere. Errors are ignored, as a report that
// nobody reads any more cannot be helped.
void WriteStandardOutput(std::string_view text);
void WriteStandardError(std::string_view text);

// The program's file name without its directory. POSIX: the last component of
// `argv0` ("" for a null argv0). Windows: the running executable's own file
// name (reachmark.exe even when it was started as "reachmark"), or, when the
// system cannot tell, the last component of `argv0` after '/' or '\'.
std::string ProgramBaseName(const char* argv0);

// Ends the process with `status` once the C streams are flushed, without
// destroying static objects or running exit handlers: threads that may still
// run then (a name lookup given up on, waiting for the resolver; a library's
// worker) never meet a destroyed object. Under AddressSanitizer the leak check
// that the exit would run comes first.
[[noreturn]] void EndProcess(int status);

// The calendar time of `t` in the local time zone (all fields zero when the
// system cannot convert it). Thread-safe.
std::tm LocalTime(std::time_t t);

}  // namespace platform
