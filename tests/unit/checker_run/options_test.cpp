#include <curl/curl.h>
#include <gtest/gtest.h>

#include <regex>
#include <span>
#include <string>
#include <vector>

#include "checker/build_constants.hpp"
#include "checker/run/options.hpp"
#include "checker/run/version.hpp"

namespace checker {
namespace {

struct Parsed {
  ParsedCommandLine result;
  std::string output;
};

// Parses args[1..] with the program named as on a POSIX system, args[0]'s base name.
Parsed Parse(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  const std::string program = args[0].substr(args[0].find_last_of('/') + 1);
  Parsed p;
  p.result = ParseArguments(program, std::span<char* const>(argv.data() + 1, argv.size() - 1),
                            [&](std::string_view s) { p.output += s; });
  return p;
}

constexpr const char* kUsage = "Usage: reachmark --domain DOMAIN [--bypassregions] [--verbose]\n";

TEST(CommandLine, HelpIsExactAndEndsWithStatusZero) {
  const std::string expected =
      "Usage: reachmark --domain DOMAIN [--bypassregions] [--verbose]\n"
      "\n"
      "Options:\n"
      "  --domain DOMAIN, -d DOMAIN\n"
      "                         the domain to check connectivity for\n"
      "  --bypassregions, -b    bypass vpn regions from api and check only general hosts\n"
      "  --verbose, -v          enable debug mode\n"
      "  --json                 write the report as JSON on standard output\n"
      "  --jobs JOBS, -j JOBS   run up to JOBS checks at a time\n"
      "  --diagnose             explain what the failures mean and what to change\n"
      "  --version              display version information and exit\n"
      "  --help, -h             display this help and exit\n";
  for (const char* flag : {"-h", "--help"}) {
    auto p = Parse({"/usr/local/bin/reachmark", "-d", "x", flag});
    EXPECT_EQ(p.output, expected) << flag;
    EXPECT_FALSE(p.result.options.has_value());
    EXPECT_EQ(p.result.exitStatus, 0);
  }
}

TEST(CommandLine, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string domain;
    bool bypass;
    bool verbose;
    bool json = false;
    int jobs = 1;
  };
  const std::vector<Case> cases = {
      {{"reachmark", "-d", "example.com"}, "example.com", false, false},
      {{"reachmark", "--domain", "example.com"}, "example.com", false, false},
      {{"reachmark", "--domain=example.com"}, "example.com", false, false},
      {{"reachmark", "-dexample.com", "-b", "-v"}, "example.com", true, true},
      {{"reachmark", "--bypassregions", "--verbose", "-d", "a.b"}, "a.b", true, true},
      {{"reachmark", "-bv", "--domain=", "-d", "last.wins"}, "last.wins", true, true},
      {{"reachmark", "-bvd", "grouped.test"}, "grouped.test", true, true},
      {{"reachmark", "-d", "-v"}, "-v", false, false},  // a value is the next argument, whatever it looks like
      {{"reachmark", "--dom", "short.test", "--verb", "--b"}, "short.test", true, true},  // unique prefixes
      {{"reachmark", "--json", "-d", "j.test"}, "j.test", false, false, true},
      {{"reachmark", "-d", "j.test", "--js"}, "j.test", false, false, true},
      {{"reachmark", "-d", "j.test", "-j", "8"}, "j.test", false, false, false, 8},
      {{"reachmark", "-j64", "--jobs=1", "--jobs", "16", "-d", "j.test"}, "j.test", false, false, false, 16},
      {{"reachmark", "-bj2", "-d", "j.test"}, "j.test", true, false, false, 2},
      // A short option's value joined by "=" is the text after it.
      {{"reachmark", "-d=example.test", "-b"}, "example.test", true, false},
      {{"reachmark", "-bd=example.test"}, "example.test", true, false},
      {{"reachmark", "-d==x.test"}, "=x.test", false, false},  // only the first "=" joins
      {{"reachmark", "-j=3", "-d", "j.test"}, "j.test", false, false, false, 3},
      {{"reachmark", "--domain=a=b"}, "a=b", false, false},
      {{"reachmark", "-d", "", "-d", "late.test"}, "late.test", false, false},  // the last value counts
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    ASSERT_TRUE(p.result.options.has_value()) << p.output;
    EXPECT_EQ(p.output, "");
    EXPECT_EQ(p.result.options->Domain, c.domain);
    EXPECT_EQ(p.result.options->BypassRegions, c.bypass);
    EXPECT_EQ(p.result.options->Verbose, c.verbose);
    EXPECT_EQ(p.result.options->Json, c.json);
    EXPECT_EQ(p.result.options->Jobs, c.jobs);
  }
}

TEST(CommandLine, ErrorsWriteUsageAndMessageAndEndWithMinusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"./build/reachmark"}, "--domain is required"},
      {{"reachmark", "-v", "-b"}, "--domain is required"},
      {{"reachmark", "-d"}, "missing value for --domain"},
      {{"reachmark", "--domain"}, "missing value for --domain"},
      {{"reachmark", "-d", "x", "-x"}, "unknown argument -x"},
      {{"reachmark", "-d", "x", "--colour"}, "unknown argument --colour"},
      {{"reachmark", "-d", "x", "--verbose=yes"}, "option --verbose takes no value"},
      {{"reachmark", "-d", "x", "extra"}, "unexpected argument extra"},
      {{"reachmark", "first", "-d", "x", "second"}, "unexpected argument first"},
      {{"reachmark", "-d", "x", "--", "-v"}, "unexpected argument -v"},  // "--" ends the options
      {{"reachmark", "-d", "x", "-bx"}, "unknown argument -x"},
      {{"reachmark", "-x", "-h"}, "unknown argument -x"},  // read in order: the error comes first
      {{"reachmark", "-d", "x", "--verb=1"}, "option --verbose takes no value"},
      {{"reachmark", "-vd"}, "missing value for --domain"},
      {{"reachmark", "-d", "x", "--json=yes"}, "option --json takes no value"},
      {{"reachmark", "-d", "x", "-j", "0"}, "invalid value \"0\" for --jobs: a whole number from 1 to 64"},
      {{"reachmark", "-d", "x", "--jobs=65"}, "invalid value \"65\" for --jobs: a whole number from 1 to 64"},
      {{"reachmark", "-d", "x", "-j", "four"}, "invalid value \"four\" for --jobs: a whole number from 1 to 64"},
      {{"reachmark", "-d", "x", "--jobs="}, "invalid value \"\" for --jobs: a whole number from 1 to 64"},
      {{"reachmark", "-d", "x", "-j", "8x"}, "invalid value \"8x\" for --jobs: a whole number from 1 to 64"},
      {{"reachmark", "-d", "x", "-j"}, "missing value for --jobs"},
      // An empty domain is no domain, however it is given.
      {{"reachmark", "--domain="}, "--domain is required"},
      {{"reachmark", "-d", ""}, "--domain is required"},
      {{"reachmark", "-d="}, "--domain is required"},
      {{"reachmark", "-d", "x.test", "--domain="}, "--domain is required"},
      // An abbreviation that fits several options names them, in the words of getopt_long.
      {{"reachmark", "-d", "x", "--j"}, "option '--j' is ambiguous; possibilities: '--json' '--jobs'"},
      {{"reachmark", "--j", "4", "-d", "x"}, "option '--j' is ambiguous; possibilities: '--json' '--jobs'"},
      {{"reachmark", "--j=4", "-d", "x"}, "option '--j=4' is ambiguous; possibilities: '--json' '--jobs'"},
      {{"reachmark", "-d", "x", "--=1"}, "unknown argument --=1"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    EXPECT_FALSE(p.result.options.has_value());
    EXPECT_EQ(p.result.exitStatus, -1);
    EXPECT_EQ(p.output, std::string(kUsage) + "error: " + c.message + "\n") << c.args.back();
  }
}

// --version, wherever it stands among other options (before a missing domain is noticed): the
// program's version first, then the libraries', status 0; --vers abbreviates it, --ver does not
// (--verbose too).
TEST(CommandLine, VersionShowsTheProgramsAndTheLibrariesVersions) {
  const std::string first = "Reachmark v" + std::string(build::kVersion) + "\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"reachmark", "--version"}, std::vector<std::string>{"reachmark", "-b", "--vers"},
        std::vector<std::string>{"reachmark", "--version", "-d", "x", "--bogus"}}) {
    SCOPED_TRACE(args.back());
    auto p = Parse(args);
    EXPECT_FALSE(p.result.options.has_value());
    EXPECT_EQ(p.result.exitStatus, 0);
    EXPECT_EQ(p.output, VersionText());
  }
  const std::string text = VersionText();
  EXPECT_TRUE(text.starts_with(first)) << text;
  EXPECT_EQ(text.find("Usage:"), std::string::npos) << text;
  // One line per library, each with a dotted version number.
  for (const char* library : {"OpenSSL ", "libcurl ", "{fmt} ", "Asio ", "nlohmann/json "}) {
    const auto at = text.find(std::string("\n") + library);
    ASSERT_NE(at, std::string::npos) << library << " in " << text;
    const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    EXPECT_TRUE(std::regex_search(line, std::regex("^[^ ]+ [0-9]+\\.[0-9]+\\.[0-9]+"))) << line;
  }
  EXPECT_NE(text.find(std::string("\nlibcurl ") + curl_version_info(CURLVERSION_NOW)->version + "\n"),
            std::string::npos)
      << text;
  auto ambiguous = Parse({"reachmark", "-d", "x", "--ver"});
  EXPECT_EQ(ambiguous.result.exitStatus, -1);
  EXPECT_NE(ambiguous.output.find("error: option '--ver' is ambiguous; possibilities: '--verbose' '--version'"),
            std::string::npos)
      << ambiguous.output;
}

TEST(CommandLine, ProgramNameIsTheBaseName) {
#if defined(_WIN32)
  // Windows: the running executable's own file name, whatever argv[0] says.
  for (const char* argv0 : {"C:\\Tools\\reachmark", "reachmark", "/x/y"}) {
    const std::string name = ProgramName(argv0);
    EXPECT_TRUE(name.ends_with(".exe")) << name;
    EXPECT_EQ(name.find_first_of("\\/"), std::string::npos) << name;
  }
#else
  EXPECT_EQ(ProgramName("/opt/tools/reachmark"), "reachmark");
  EXPECT_EQ(ProgramName("reachmark-dev"), "reachmark-dev");
  EXPECT_EQ(ProgramName(nullptr), "");
#endif
  EXPECT_EQ(UsageLine("rm2"), "Usage: rm2 --domain DOMAIN [--bypassregions] [--verbose]\n");
  // The whole command line names the program by its argv[0].
  std::vector<std::string> args = {"/usr/local/bin/reachmark", "-h"};
  std::vector<char*> argv = {args[0].data(), args[1].data()};
  std::string out;
  auto r = ParseCommandLine(2, argv.data(), [&](std::string_view s) { out += s; });
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(out.starts_with("Usage: " + ProgramName(args[0].c_str()) + " --domain")) << out;
}

}  // namespace
}  // namespace checker
