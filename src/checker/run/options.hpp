#pragma once
// The command line: -d/--domain (required), -b/--bypassregions, -v/--verbose, --json, -j/--jobs, --diagnose,
// --prometheus, --output, --html, --listen, --every, --label, --web-config, --version, -h/--help.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "checker/report/output.hpp"
#include "checker/run/web_config.hpp"

namespace checker {

// Where the exporter listens: a host (an IPv4 or IPv6 literal, or a name; "" for every
// address) and a port.
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ListenAddress&) const = default;
};

// The default interval between two runs of the exporter.
inline constexpr std::chrono::seconds kDefaultEvery{5 * 60};
// The intervals --every accepts, both ends included.
inline constexpr std::chrono::seconds kMinEvery{1};
inline constexpr std::chrono::seconds kMaxEvery{24 * 60 * 60};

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
  // The report as Prometheus metrics instead of the coloured text (not with Json).
  bool Prometheus = false;
  // Where the report goes instead of standard output, replaced whole once the run is done ("": standard output).
  std::string OutputFile;
  // Where the run is also written as a web page, replaced whole once the run is done ("": nowhere).
  // Beside any report on standard output or in OutputFile.
  std::string HtmlFile;
  // Run as an exporter: check every `Every` and serve the last run over HTTP here.
  std::optional<ListenAddress> Listen;
  std::chrono::seconds Every = kDefaultEvery;
  // Labels put on every series of the metrics (--label NAME=VALUE), in the order given.
  std::vector<std::pair<std::string, std::string>> Labels;
  // The exporter's TLS and basic auth (--web-config FILE), read when the command line is.
  std::optional<WebConfig> Web;
};

// "NAME=VALUE" of --label: a Prometheus label name that none of Reachmark's series uses itself,
// and a value that is not empty. Errors say which part is wrong.
base::Result<std::pair<std::string, std::string>> ParseLabel(std::string_view text);

// "30s", "2m", "1h", or several such parts from the largest unit down ("1h30m",
// "2m30s"): whole numbers of hours, minutes and seconds. Nothing for any other
// text, and for a duration outside kMinEvery .. kMaxEvery.
std::optional<std::chrono::seconds> ParseEvery(std::string_view text);

// "HOST:PORT": an IPv4 address or a host name, an IPv6 address in square
// brackets ("[::1]:9115"), or nothing (":9115", every address); the port a whole
// number from 1 to 65535. Nothing for any other text.
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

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
