/*
 * Checks how command lines are turned into options, and the exact text written when no run should
 * follow. Most tests hand a list of arguments to Parse, which calls ParseArguments and gathers
 * everything it writes, then compare both the parsed result and that text. Accepted lines yield
 * options, while help and version yield none with status 0 and errors yield none with status -1.
 * The duration and listen-address parsers are also tested directly, since their edge cases need no
 * command line around them. The last test goes through ParseCommandLine, where the program's name
 * comes from the platform instead of from the test.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <utility>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "checker/build_constants.hpp"
#include "checker/run/options.hpp"
#include "checker/run/version.hpp"
#include "support/temp_dir.hpp"

namespace checker {
namespace {

// What one parse gave: the returned result, and all the text passed to the write callback joined
// in the order it came. Keeping the text beside the result lets a test show that a successful
// parse is silent and that a failed one says exactly what is expected.
struct Parsed {
  ParsedCommandLine result;
  std::string output;
};

// Parses args[1..] with the program named as on a POSIX system, args[0]'s base name.
Parsed Parse(std::vector<std::string> args) {
  // These pointers lead into the strings of args, which is taken by value so that they are
  // writable and live until the call returns. Adding to args after this loop could leave them
  // dangling.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is kept.
  // With "./build/reachmark" the last slash is at index 7 and substr(8) gives "reachmark", which
  // is why that row can still be compared with kUsage.
  const std::string program = args[0].substr(args[0].find_last_of('/') + 1);
  Parsed p;
  // The span leaves the program out, so args must hold at least that one string: size() - 1 would
  // wrap on an empty list. With the program alone the span is empty, which is how the missing
  // domain is tested.
  p.result = ParseArguments(program, std::span<char* const>(argv.data() + 1, argv.size() - 1),
                            [&](std::string_view s) { p.output += s; });
  return p;
}

// The usage line that comes before each error message. It has the program's name written in, so a
// command line compared with it must start with a path whose base name is reachmark.
constexpr const char* kUsage = "Usage: reachmark --domain DOMAIN [--bypassregions] [--verbose]\n";

// Both help flags follow a complete "-d x", so the missing options show that help wins over a line
// that could otherwise run.
TEST(CommandLine, HelpIsExactAndEndsWithStatusZero) {
  // Descriptions start after 25 characters. An entry of up to 22 characters, such as the one for
  // --jobs, shares its line with the description; --listen with 23 and --domain with 28 have
  // theirs on the next line at the same column. A new option has to be added here in the same
  // place and layout as in the program, and in the runner test's copy of this text too.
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
      "  --prometheus           write the report as Prometheus metrics on standard output\n"
      "  --output FILE          write the report to FILE, replaced whole when the run ends\n"
      "  --html FILE            also write the report as a web page to FILE when the run ends\n"
      "  --listen ADDRESS:PORT\n"
      "                         serve the checks' results over HTTP for Prometheus\n"
      "  --every DURATION       with --listen, check again every DURATION (default 5m)\n"
      "  --label NAME=VALUE     name the site: a label on every series and on the web page\n"
      "  --web-config FILE      with --listen, TLS and basic auth as FILE sets them (exporter toolkit)\n"
      "  --version              display version information and exit\n"
      "  --help, -h             display this help and exit\n";
  for (const char* flag : {"-h", "--help"}) {
    auto p = Parse({"/usr/local/bin/reachmark", "-d", "x", flag});
    EXPECT_EQ(p.output, expected) << flag;
    EXPECT_FALSE(p.result.options.has_value());
    // The status tells help apart from an error, since both come back without options.
    EXPECT_EQ(p.result.exitStatus, 0);
  }
}

TEST(CommandLine, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string domain;
    bool bypass;
    bool verbose;
    // Defaults let the rows that are not about these two options stop after verbose. They are also
    // checked for those rows, so they must equal what the parser gives when neither option is
    // present: text output and one job.
    bool json = false;
    int jobs = 1;
  };
  // In a group of short options, the first one that takes a value uses the rest of the group, or
  // the next argument if nothing is left. So "-bvd grouped.test" sets two flags and takes the
  // domain from the next argument, while "-bj2" sets one flag and reads 2 jobs. Repeated options
  // overwrite: "-j64 --jobs=1 --jobs 16" ends with 16.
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
    // The fatal form is needed because the lines below dereference the optional. The parser's own
    // text is printed on failure, as it names the reason for the refusal.
    ASSERT_TRUE(p.result.options.has_value()) << p.output;
    // A successful parse must write nothing, or its text would end up in front of the report.
    EXPECT_EQ(p.output, "");
    EXPECT_EQ(p.result.options->Domain, c.domain);
    EXPECT_EQ(p.result.options->BypassRegions, c.bypass);
    EXPECT_EQ(p.result.options->Verbose, c.verbose);
    EXPECT_EQ(p.result.options->Json, c.json);
    EXPECT_EQ(p.result.options->Jobs, c.jobs);
  }
}

// The report's format, its file and the page's file are set independently: a line with --json,
// --ht=p.html and --output must fill all three fields. The abbreviations are as short as the
// option list allows in two cases: "--o" fits only --output, but "--ht" needs its second letter
// because "--h" fits --help as well.
TEST(CommandLine, PrometheusAndOutputFile) {
  struct Case {
    std::vector<std::string> args;
    bool json, prometheus;
    std::string output;
    std::string html = "";
  };
  const std::vector<Case> cases = {
      {{"reachmark", "-d", "x"}, false, false, ""},
      {{"reachmark", "--prometheus", "-d", "x"}, false, true, ""},
      {{"reachmark", "-d", "x", "--prom", "--output", "/var/lib/node_exporter/textfile/reachmark.prom"}, false, true,
       "/var/lib/node_exporter/textfile/reachmark.prom"},
      {{"reachmark", "-d", "x", "--json", "--out=r.json"}, true, false, "r.json"},
      {{"reachmark", "-d", "x", "--o", "report.txt"}, false, false, "report.txt"},
      {{"reachmark", "-d", "x", "--output", "-v"}, false, false, "-v"},  // the next argument, whatever it is
      {{"reachmark", "-d", "x", "--output=a", "--output=b"}, false, false, "b"},
      // The page goes to a file of its own, beside any report.
      {{"reachmark", "-d", "x", "--html", "site.html"}, false, false, "", "site.html"},
      {{"reachmark", "-d", "x", "--json", "--ht=p.html", "--output", "r.json"}, true, false, "r.json", "p.html"},
      {{"reachmark", "--html", "-v", "--prometheus", "-d", "x"}, false, true, "", "-v"},
      {{"reachmark", "-d", "x", "--html=a", "--html", "b"}, false, false, "", "b"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    ASSERT_TRUE(p.result.options.has_value()) << p.output;
    EXPECT_EQ(p.result.options->Json, c.json);
    EXPECT_EQ(p.result.options->Prometheus, c.prometheus);
    // An empty string means that no file was asked for. It cannot be mistaken for a name the user
    // gave, because an empty name is refused, as the error table below checks.
    EXPECT_EQ(p.result.options->OutputFile, c.output);
    EXPECT_EQ(p.result.options->HtmlFile, c.html);
  }
}

// Builds the message for a refused --listen value, without the usage line and the "error: " prefix
// that the error test adds itself. The value is repeated in quotes exactly as given, so blanks in
// it stay visible, as in "a b:9115".
std::string kBadListen(const std::string& value) {
  return "invalid value \"" + value + "\" for --listen: ADDRESS:PORT, e.g. 127.0.0.1:9115 or [::1]:9115";
}
// The same for --every. The message states the limits, so a change of the accepted range has to
// change this text together with the table of durations below.
std::string kBadEvery(const std::string& value) {
  return "invalid value \"" + value + "\" for --every: a duration such as 30s, 2m or 1h (1s to 24h)";
}

TEST(CommandLine, ExporterOptions) {
  struct Case {
    std::vector<std::string> args;
    // The expected host is written without brackets: "[::1]:65535" becomes host "::1" and port
    // 65535. With ":9115" the host stays empty.
    ListenAddress listen;
    std::chrono::seconds every;
  };
  using std::chrono::seconds;
  // The parts of a duration add up, so "1h30m" is 3600 + 1800 = 5400 seconds. In the last row 2m5s
  // is overwritten by the later 24h, giving 86400. Rows with --every before and after --listen
  // show that their order does not matter.
  const Case cases[] = {
      {{"reachmark", "-d", "x", "--listen", "127.0.0.1:9115"}, {"127.0.0.1", 9115}, kDefaultEvery},
      {{"reachmark", "-d", "x", "--listen=[::1]:65535", "--every", "30s"}, {"::1", 65535}, seconds(30)},
      {{"reachmark", "-d", "x", "--lis", ":9115", "--ev=2m"}, {"", 9115}, seconds(120)},
      {{"reachmark", "--every", "1h", "-d", "x", "--listen", "exporter.local:1"}, {"exporter.local", 1}, seconds(3600)},
      {{"reachmark", "-d", "x", "--listen", "0.0.0.0:80", "--every", "1h30m"}, {"0.0.0.0", 80}, seconds(5400)},
      {{"reachmark", "-d", "x", "--listen", ":1", "--every", "2m5s", "--every", "24h"}, {"", 1}, seconds(86400)},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    ASSERT_TRUE(p.result.options.has_value()) << p.output;
    // Listen is optional in itself, so it has to be checked separately before it is dereferenced.
    ASSERT_TRUE(p.result.options->Listen.has_value());
    EXPECT_EQ(*p.result.options->Listen, c.listen) << c.args.back();
    EXPECT_EQ(p.result.options->Every, c.every) << c.args.back();
  }
  // Without --listen, no exporter.
  auto plain = Parse({"reachmark", "-d", "x"});
  ASSERT_TRUE(plain.result.options.has_value());
  EXPECT_FALSE(plain.result.options->Listen.has_value());
}

TEST(CommandLine, LabelsAndAWebConfig) {
  auto p = Parse({"reachmark", "-d", "x", "--prometheus", "--label", "site=store 12", "--label=zone=a=b"});
  ASSERT_TRUE(p.result.options) << p.output;
  // A label is split at its first "=", so "zone=a=b" gives the name zone and the value "a=b". The
  // vectors are compared element by element, which also fixes the order of the labels to that of
  // the command line.
  EXPECT_EQ(p.result.options->Labels,
            (std::vector<std::pair<std::string, std::string>>{{"site", "store 12"}, {"zone", "a=b"}}));
  EXPECT_FALSE(p.result.options->Web);

  testsupport::TempDir dir;
  const auto web = dir.Path() / "web.yml";
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before Parse reads it. A named stream still open at that point could leave the
  // parser with an empty file.
  std::ofstream(web) << "tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n";
  p = Parse({"reachmark", "-d", "x", "--listen", ":9115", "--label", "site=a", "--web-config", web.string()});
  ASSERT_TRUE(p.result.options) << p.output;
  // Two optional layers, the web config and its TLS section, are checked before the certificate's
  // path is read through both.
  ASSERT_TRUE(p.result.options->Web && p.result.options->Web->tls);
  // A relative certificate path is taken from the folder of the config file, not from the working
  // directory. The test never creates c.pem, so parsing the command line must not depend on that
  // file being there.
  EXPECT_EQ(p.result.options->Web->tls->certFile, (dir.Path() / "c.pem").string());
  // A file that is not a web config: its error, with its line, as a command-line error.
  std::ofstream(web) << "tls_server_config:\n  cert_file: c.pem\n";
  // Opening the file again truncated it, so it now has a certificate but no key. The config is
  // read while the command line is parsed, which is why its fault comes back as status -1 with the
  // usage line.
  p = Parse({"reachmark", "-d", "x", "--listen", ":9115", "--web-config", web.string()});
  EXPECT_EQ(p.result.exitStatus, -1);
  EXPECT_EQ(p.output, std::string(kUsage) + "error: --web-config " + web.string() +
                          ": line 1: tls_server_config needs cert_file and key_file\n");
}

TEST(CommandLine, EveryDurations) {
  using std::chrono::seconds;
  // Units go from hours to minutes to seconds, each at most once, and the total must lie between 1
  // and 86400 seconds. "1h2m3s" is 3600 + 120 + 3 = 3723. A single part may go past 59, so "1440m"
  // is accepted as exactly 24 hours, while "86401s" and "24h1s" are one second too long. The value
  // with ten digits must be refused too, not wrapped into the range.
  const std::pair<const char*, std::optional<seconds>> cases[] = {
      {"1s", seconds(1)},         {"30s", seconds(30)},       {"2m", seconds(120)},
      {"1h", seconds(3600)},      {"1h2m3s", seconds(3723)},  {"90m", seconds(5400)},
      {"24h", seconds(86400)},    {"0090s", seconds(90)},     {"1440m", seconds(86400)},
      {"", std::nullopt},         {"s", std::nullopt},        {"5", std::nullopt},
      {"0s", std::nullopt},       {"24h1s", std::nullopt},    {"86401s", std::nullopt},
      {"1m1m", std::nullopt},     {"1s1m", std::nullopt},     {"+5s", std::nullopt},
      {"-5s", std::nullopt},      {"5 s", std::nullopt},      {"5S", std::nullopt},
      {"5ms", std::nullopt},      {"1.5h", std::nullopt},     {"9999999999h", std::nullopt},
      {"5s ", std::nullopt},      {"1d", std::nullopt},
  };
  // The optionals are compared whole, so a refused text cannot pass as a duration of zero. The
  // quotes make the empty text and the trailing blank visible in a failure.
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseEvery(text), expected) << '"' << text << '"';
}

TEST(CommandLine, ListenAddresses) {
  const std::pair<const char*, std::optional<ListenAddress>> cases[] = {
      {"127.0.0.1:9115", ListenAddress{"127.0.0.1", 9115}},
      {"[::1]:9115", ListenAddress{"::1", 9115}},
      {"[::ffff:10.0.0.1]:9", ListenAddress{"::ffff:10.0.0.1", 9}},
      {":9115", ListenAddress{"", 9115}},
      {"localhost:65535", ListenAddress{"localhost", 65535}},
      {"my-host.example:1", ListenAddress{"my-host.example", 1}},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:80x", std::nullopt},
      {"::1:9115", std::nullopt},
      {"[::1]", std::nullopt},
      {"[]:80", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"[::1:80", std::nullopt},
      {"[::g]:80", std::nullopt},
      {"a/b:80", std::nullopt},
      {"a..b:80", std::nullopt},
      {".a:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseListenAddress(text), expected) << '"' << text << '"';
}

TEST(CommandLine, ErrorsWriteUsageAndMessageAndEndWithMinusOne) {
  struct Case {
    std::vector<std::string> args;
    // Only the part after "error: ", without the line end; the loop below puts the full output
    // together.
    std::string message;
  };
  // Arguments are read from left to right and the first fault ends the reading, so "-x -h" reports
  // -x and never reaches the help. Rules that involve several options give the same message in
  // either order, as the two rows with --json and --prometheus show. An ambiguous abbreviation is
  // quoted with its value, as in '--j=4', but a unique one is reported by its full name:
  // "--verb=1" is answered with --verbose.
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
      // One report at a time, and a file needs a name.
      {{"reachmark", "-d", "x", "--json", "--prometheus"},
       "--json and --prometheus cannot be used together: choose one report"},
      {{"reachmark", "--prometheus", "--output=m.prom", "--json", "-d", "x"},
       "--json and --prometheus cannot be used together: choose one report"},
      {{"reachmark", "-d", "x", "--output="}, "invalid value \"\" for --output: a file name"},
      {{"reachmark", "-d", "x", "--output", ""}, "invalid value \"\" for --output: a file name"},
      {{"reachmark", "-d", "x", "--output"}, "missing value for --output"},
      {{"reachmark", "-d", "x", "--html="}, "invalid value \"\" for --html: a file name"},
      {{"reachmark", "-d", "x", "--html", ""}, "invalid value \"\" for --html: a file name"},
      {{"reachmark", "-d", "x", "--html"}, "missing value for --html"},
      {{"reachmark", "-d", "x", "--h"}, "option '--h' is ambiguous; possibilities: '--html' '--help'"},
      {{"reachmark", "-d", "x", "--prometheus=1"}, "option --prometheus takes no value"},
      // The exporter's options.
      {{"reachmark", "-d", "x", "--listen", "9115"}, kBadListen("9115")},
      {{"reachmark", "-d", "x", "--listen=localhost"}, kBadListen("localhost")},
      {{"reachmark", "-d", "x", "--listen", "127.0.0.1:0"}, kBadListen("127.0.0.1:0")},
      {{"reachmark", "-d", "x", "--listen", "::1:9115"}, kBadListen("::1:9115")},
      {{"reachmark", "-d", "x", "--listen", "a b:9115"}, kBadListen("a b:9115")},
      {{"reachmark", "-d", "x", "--listen"}, "missing value for --listen"},
      {{"reachmark", "-d", "x", "--listen", ":1", "--every", "5"}, kBadEvery("5")},
      {{"reachmark", "-d", "x", "--listen", ":1", "--every=0s"}, kBadEvery("0s")},
      {{"reachmark", "-d", "x", "--listen", ":1", "--every", "25h"}, kBadEvery("25h")},
      {{"reachmark", "-d", "x", "--listen", ":1", "--every", "-1m"}, kBadEvery("-1m")},
      {{"reachmark", "-d", "x", "--listen", ":1", "--every", "1.5m"}, kBadEvery("1.5m")},
      {{"reachmark", "-d", "x", "--listen", ":1", "--every", "30s1m"}, kBadEvery("30s1m")},
      {{"reachmark", "-d", "x", "--listen", ":1", "--every", "1d"}, kBadEvery("1d")},
      {{"reachmark", "-d", "x", "--every", "30s"}, "--every needs --listen"},
      {{"reachmark", "-d", "x", "--listen", ":9115", "--json"}, "--listen cannot be combined with --json"},
      {{"reachmark", "--json", "--listen=127.0.0.1:9115", "-d", "x"}, "--listen cannot be combined with --json"},
      {{"reachmark", "-d", "x", "--listen", ":9115", "--prometheus"}, "--listen cannot be combined with --prometheus"},
      {{"reachmark", "-d", "x", "--listen", ":9115", "--output=m.prom"}, "--listen cannot be combined with --output"},
      {{"reachmark", "-d", "x", "--listen", ":9115", "--html=p.html"}, "--listen cannot be combined with --html"},
      // --label and --web-config.
      {{"reachmark", "-d", "x", "--prometheus", "--label", "site"}, "invalid value \"site\" for --label: NAME=VALUE"},
      {{"reachmark", "-d", "x", "--prometheus", "--label", "=a"},
       "invalid value \"=a\" for --label: the name must be a Prometheus label name ([a-zA-Z_][a-zA-Z0-9_]*, not "
       "starting with __)"},
      {{"reachmark", "-d", "x", "--prometheus", "--label", "1site=a"},
       "invalid value \"1site=a\" for --label: the name must be a Prometheus label name ([a-zA-Z_][a-zA-Z0-9_]*, not "
       "starting with __)"},
      {{"reachmark", "-d", "x", "--prometheus", "--label", "__site=a"},
       "invalid value \"__site=a\" for --label: the name must be a Prometheus label name ([a-zA-Z_][a-zA-Z0-9_]*, "
       "not starting with __)"},
      {{"reachmark", "-d", "x", "--prometheus", "--label", "si-te=a"},
       "invalid value \"si-te=a\" for --label: the name must be a Prometheus label name ([a-zA-Z_][a-zA-Z0-9_]*, not "
       "starting with __)"},
      {{"reachmark", "-d", "x", "--prometheus", "--label", "domain=other.example"},
       "invalid value \"domain=other.example\" for --label: domain is a label of Reachmark's own series"},
      {{"reachmark", "-d", "x", "--prometheus", "--label=instance=a"},
       "invalid value \"instance=a\" for --label: instance is a label of Reachmark's own series"},
      {{"reachmark", "-d", "x", "--prometheus", "--label", "site="},
       "invalid value \"site=\" for --label: the value is empty"},
      {{"reachmark", "-d", "x", "--prometheus", "--label", "site=a", "--label", "site=b"}, "--label site given twice"},
      {{"reachmark", "-d", "x", "--label", "site=a"}, "--label needs --prometheus, --html or --listen"},
      {{"reachmark", "-d", "x", "--json", "--label", "site=a"}, "--label needs --prometheus, --html or --listen"},
      {{"reachmark", "-d", "x", "--web-config", "web.yml"}, "--web-config needs --listen"},
      {{"reachmark", "-d", "x", "--listen", ":1", "--web-config="}, "invalid value \"\" for --web-config: a file name"},
      {{"reachmark", "-d", "x", "--listen", ":1", "--web-config", "/nonexistent/web.yml"},
       "--web-config /nonexistent/web.yml: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    EXPECT_FALSE(p.result.options.has_value());
    EXPECT_EQ(p.result.exitStatus, -1);
    // The output is compared whole, so a second message or a missing line end fails too. The last
    // argument is printed to help find the row, though several rows can share it.
    EXPECT_EQ(p.output, std::string(kUsage) + "error: " + c.message + "\n") << c.args.back();
  }
}

// --version, wherever it stands among other options (before a missing domain is noticed): the
// program's version first, then the libraries', status 0; --vers abbreviates it, --ver does not
// (--verbose too).
TEST(CommandLine, VersionShowsTheProgramsAndTheLibrariesVersions) {
  const std::string first = "Reachmark v" + std::string(build::kVersion) + "\n";
  // The last list has an unknown option after --version and still succeeds, so the version ends
  // the reading at once. The second uses "--vers", the shortest form that no longer fits
  // --verbose.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"reachmark", "--version"}, std::vector<std::string>{"reachmark", "-b", "--vers"},
        std::vector<std::string>{"reachmark", "--version", "-d", "x", "--bogus"}}) {
    SCOPED_TRACE(args.back());
    auto p = Parse(args);
    EXPECT_FALSE(p.result.options.has_value());
    EXPECT_EQ(p.result.exitStatus, 0);
    // This only shows that the parser writes VersionText() and nothing else. What that text holds
    // is checked separately below.
    EXPECT_EQ(p.output, VersionText());
  }
  const std::string text = VersionText();
  EXPECT_TRUE(text.starts_with(first)) << text;
  EXPECT_EQ(text.find("Usage:"), std::string::npos) << text;
  // One line per library, each with a dotted version number.
  for (const char* library : {"OpenSSL ", "libcurl ", "c-ares ", "{fmt} ", "Asio ", "nlohmann/json "}) {
    // The line break in front makes the name match only at the start of a line after the first, so
    // the program's own line cannot stand in for a library's.
    const auto at = text.find(std::string("\n") + library);
    ASSERT_NE(at, std::string::npos) << library << " in " << text;
    // Here at is the position of the line break before the name. With that at 20 and the next one
    // at 35, the line starts at 21 and has 35 - 20 - 1 = 14 characters.
    const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    // The pattern is anchored at the start but not at the end: a name without blanks, one blank
    // and three dotted numbers, after which a library may add more text.
    EXPECT_TRUE(std::regex_search(line, std::regex("^[^ ]+ [0-9]+\\.[0-9]+\\.[0-9]+"))) << line;
  }
  // The expected number comes from the libcurl in use at run time, so the test needs no change
  // when the library is updated. The closing line break means that nothing may follow the version
  // on this line.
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
  // A null argv[0] must give an empty name instead of being read as a string.
  EXPECT_EQ(ProgramName(nullptr), "");
#endif
  EXPECT_EQ(UsageLine("rm2"), "Usage: rm2 --domain DOMAIN [--bypassregions] [--verbose]\n");
  // The whole command line names the program by its argv[0].
  std::vector<std::string> args = {"/usr/local/bin/reachmark", "-h"};
  // The pointers lead into args, which must not change while they are in use. No null pointer
  // closes this array, so the count of 2 passed below is its only bound.
  std::vector<char*> argv = {args[0].data(), args[1].data()};
  std::string out;
  auto r = ParseCommandLine(2, argv.data(), [&](std::string_view s) { out += s; });
  EXPECT_EQ(r.exitStatus, 0);
  // The expected name is taken from ProgramName instead of being written out, because on Windows
  // it is the test executable's own name. That keeps this check the same on both platforms.
  EXPECT_TRUE(out.starts_with("Usage: " + ProgramName(args[0].c_str()) + " --domain")) << out;
}

}  // namespace
}  // namespace checker
