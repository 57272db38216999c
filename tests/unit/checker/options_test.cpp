/*
 * Runs the command line parser on argument lists and checks the options, the exit status and the
 * text it writes. Parse() builds the argv and collects the output through the callback, so nothing
 * has to be captured from the process's own streams. Help and errors both leave the options empty
 * and are told apart by status, 0 against -1. Output is compared in full, so a change of wording
 * or spacing in the usage text must be made here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checker/options.hpp"

namespace checker {
namespace {

struct Parsed {
  ParsedCommandLine result;
  std::string output;
};

Parsed Parse(std::vector<std::string> args) {
  // The pointers refer to the strings in args, a by-value copy that lives until the call is over.
  // As in main, a null pointer ends the array and is not counted in argc.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parsed p;
  p.result = ParseCommandLine(static_cast<int>(args.size()), argv.data(), [&](std::string_view s) { p.output += s; });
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
      "  --help, -h             display this help and exit\n";
  for (const char* flag : {"-h", "--help"}) {
    // A valid domain stands before the flag, to show that help wins over options already accepted.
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
  };
  // The last case joins two short flags in -bv and gives the domain twice: the empty value of
  // --domain= is accepted, then replaced by the later -d.
  const std::vector<Case> cases = {
      {{"reachmark", "-d", "example.com"}, "example.com", false, false},
      {{"reachmark", "--domain", "example.com"}, "example.com", false, false},
      {{"reachmark", "--domain=example.com"}, "example.com", false, false},
      {{"reachmark", "-dexample.com", "-b", "-v"}, "example.com", true, true},
      {{"reachmark", "--bypassregions", "--verbose", "-d", "a.b"}, "a.b", true, true},
      {{"reachmark", "-bv", "--domain=", "-d", "last.wins"}, "last.wins", true, true},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    ASSERT_TRUE(p.result.options.has_value()) << p.output;
    // A successful parse must write nothing.
    EXPECT_EQ(p.output, "");
    EXPECT_EQ(p.result.options->Domain, c.domain);
    EXPECT_EQ(p.result.options->BypassRegions, c.bypass);
    EXPECT_EQ(p.result.options->Verbose, c.verbose);
  }
}

TEST(CommandLine, ErrorsWriteUsageAndMessageAndEndWithMinusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The first case passes a path, yet the usage line must show the bare name. A lone -d is
  // reported under its long name, --domain.
  const std::vector<Case> cases = {
      {{"./build/reachmark"}, "--domain is required"},
      {{"reachmark", "-v", "-b"}, "--domain is required"},
      {{"reachmark", "-d"}, "missing value for --domain"},
      {{"reachmark", "--domain"}, "missing value for --domain"},
      {{"reachmark", "-d", "x", "-x"}, "unknown argument -x"},
      {{"reachmark", "-d", "x", "--colour"}, "unknown argument --colour"},
      {{"reachmark", "-d", "x", "--verbose=yes"}, "option --verbose takes no value"},
      {{"reachmark", "-d", "x", "extra"}, "unexpected argument extra"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    EXPECT_FALSE(p.result.options.has_value());
    EXPECT_EQ(p.result.exitStatus, -1);
    EXPECT_EQ(p.output, std::string(kUsage) + "error: " + c.message + "\n") << c.args.back();
  }
}

TEST(CommandLine, ProgramNameIsTheBaseName) {
  EXPECT_EQ(ProgramName("/opt/tools/reachmark"), "reachmark");
  EXPECT_EQ(ProgramName("reachmark-dev"), "reachmark-dev");
  // The usage line takes its name from the argument, so a renamed program shows its own name.
  EXPECT_EQ(UsageLine("rm2"), "Usage: rm2 --domain DOMAIN [--bypassregions] [--verbose]\n");
}

}  // namespace
}  // namespace checker
