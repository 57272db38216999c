#pragma once
// The command line: -d/--domain (required), -b/--bypassregions, -v/--verbose, --json, -j/--jobs, --diagnose,
// --version, -h/--help.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "checker/report/output.hpp"

namespace checker {

struct Options {
  std::string Domain;
  bool BypassRegions = false;
  bool Verbose = false;
  // The report as one JSON document instead of the coloured text.
  bool Json = false;
  // How many checks run at a time (1: one after another).
  int Jobs = 1;
  // After the coloured report, the findings: what the failures mean and what to change.
  bool Diagnose = false;
};

inline constexpr int kMinJobs = 1;
inline constexpr int kMaxJobs = 64;

// Parses argv into Options. Help (-h, --help) and errors write their text to
// `out`: the usage line, then the help or "error: <message>"; --version writes
// VersionText(). On help or version returns no options and exit status 0, on an error no options and -1; otherwise the
// options (exit status unused).
struct ParsedCommandLine {
  std::optional<Options> options;
  int exitStatus = 0;
  // --version: its text is all the program writes (no banner before it).
  bool versionOnly = false;
};
ParsedCommandLine ParseCommandLine(int argc, char** argv, const Output& out);

// The same for the arguments after the program's name, with the name that
// the usage line shows given as `program`.
ParsedCommandLine ParseArguments(std::string_view program, std::span<char* const> args, const Output& out);

// "Usage: <program> --domain DOMAIN [--bypassregions] [--verbose]\n".
std::string UsageLine(std::string_view program);

// The usage line, "\nOptions:\n" and one entry per option.
std::string HelpText(std::string_view program);

// The program's file name without its directory (on Windows the running
// executable's own name, e.g. reachmark.exe, whatever argv[0] says).
std::string ProgramName(const char* argv0);

}  // namespace checker
