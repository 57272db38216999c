// The reachmark binary in a network namespace with only loopback: every name
// lookup fails, so every check fails and the report has its no-network form.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "checker/build_constants.hpp"
#include "support/build_paths.hpp"

namespace {

// Runs the reachmark binary through a shell, captures its standard output and exit status, and
// compares the report with the expected text. The two tests that reach the checks pass the output
// to ExpectLines, which splits it and matches it line by line, exactly or by prefix. The usage
// test compares the whole text instead. A status of -1 means that no exit code was obtained.
struct Outcome {
  std::string out;
  int status = -1;
};

// `args` goes into the shell command unquoted, so it must be text the shell splits as intended.
// Standard error is discarded, so whatever a test expects has to arrive on standard output.
Outcome RunReachmark(const std::string& args) {
  const std::string command = "NO_COLOR=1 " + (testsupport::BinaryDir() / "reachmark").string() + " " + args + " 2>/dev/null";
  Outcome o;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) o.out.append(buf, n);
  // The loop has read to end of file before this point, so the child is not cut off while still
  // writing. pclose returns a wait status, not an exit code, hence the decoding. Exit codes run
  // from 0 to 255, so -1 cannot be mistaken for one.
  int raw = pclose(pipe);
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return o;
}

// Keeps empty lines and the rest after the last line end: "a\nb\n" gives "a", "b" and "", and an
// empty text gives a single "".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  lines.push_back(text.substr(start));  // after the last line end: "" when the text ends with one
  return lines;
}

// An expected line: exact text, or a prefix when `prefix` is set (error texts
// of the resolver and libcurl vary between systems).
struct Line {
  std::string text;
  bool prefix = false;
};
Line Exact(std::string t) { return {std::move(t), false}; }
Line Starts(std::string t) { return {std::move(t), true}; }

// The count is asserted first because the loop indexes `expected` by the position in `lines`. A
// failed assertion leaves only this helper, not the calling test, and prints the whole output.
void ExpectLines(const std::string& out, const std::vector<Line>& expected) {
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), expected.size()) << out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (expected[i].prefix)
      EXPECT_TRUE(lines[i].starts_with(expected[i].text)) << "line " << i << ": " << lines[i];
    else
      EXPECT_EQ(lines[i], expected[i].text) << "line " << i;
  }
}

// Taken from the build constants instead of being spelled out, so the expected lines follow a
// change there.
const std::string kHostA(checker::build::kWebHostA);
const std::string kHostB(checker::build::kWebHostB);
// Stops right before the resolver's own words, so it only fits a prefix match.
const std::string kRegionsError =
    "cannot fetch regions, error: Get \"https://app.example.invalid/svc/vpn2/api/v1/regions?details=true\": ";

// Failed checks do not change the exit status: it stays 0 and the failures show only as [KO]
// lines.
TEST(NoNetwork, EveryCheckFails) {
  Outcome o = RunReachmark("-d example.invalid");
  EXPECT_EQ(o.status, 0);
  // Of the two empty entries at the end, the first is a blank line in the report and the second is
  // what Lines returns after the final line end.
  ExpectLines(o.out, {
                         Exact(""),
                         Exact("Reachmark v1.3.1"),
                         Exact(""),
                         Starts(kRegionsError),
                         Exact(""),
                         Exact("public ip:"),
                         Exact("[KO] error fetching"),
                         Exact(""),
                         Exact("date:"),
                         Exact("[KO] error fetching"),
                         Exact(""),
                         Exact("https:"),
                         Exact("[KO] pairing.example.invalid 443/TCP"),
                         Exact("[KO] remote2.pairing.example.invalid 443/TCP"),
                         Exact("[KO] api.platform.example.invalid 443/TCP"),
                         Exact("[KO] " + kHostA + " 443/TCP"),
                         Exact("[KO] " + kHostB + " 443/TCP"),
                         Exact(""),
                         Exact("iot:"),
                         Exact("[KO] broker.example.invalid 443/TCP"),
                         Exact("[KO] broker.example.invalid 8883/TCP"),
                         Exact(""),
                         Exact(""),
                     });
}

// Without -v only the regions error is printed. Here the public ip, date and dial errors appear
// too, each directly above its [KO] line; the public ip error therefore comes before its heading.
TEST(NoNetwork, VerboseShowsEachErrorAboveItsLine) {
  Outcome o = RunReachmark("-v --domain=example.invalid");
  EXPECT_EQ(o.status, 0);
  // Builds the prefix of a failed dial. For broker.example.invalid and 8883 it is "dial tcp4
  // broker.example.invalid:8883: lookup broker.example.invalid: ", with the system's reason left
  // open.
  auto dial = [](const std::string& host, int port) {
    return Starts("dial tcp4 " + host + ":" + std::to_string(port) + ": lookup " + host + ": ");
  };
  ExpectLines(o.out, {
                         Exact(""),
                         Exact("Reachmark v1.3.1"),
                         Exact(""),
                         Starts(kRegionsError),
                         Exact(""),
                         Starts("Get \"https://app.example.invalid/svc/core/api/v1/organizations/myIp\": "),
                         Exact("public ip:"),
                         Exact("[KO] error fetching"),
                         Exact(""),
                         Exact("date:"),
                         Starts("ntp: lookup " + std::string(checker::build::kNTPServer) + ": "),
                         Exact("[KO] error fetching"),
                         Exact(""),
                         Exact("https:"),
                         dial("pairing.example.invalid", 443),
                         Exact("[KO] pairing.example.invalid 443/TCP"),
                         dial("remote2.pairing.example.invalid", 443),
                         Exact("[KO] remote2.pairing.example.invalid 443/TCP"),
                         dial("api.platform.example.invalid", 443),
                         Exact("[KO] api.platform.example.invalid 443/TCP"),
                         dial(kHostA, 443),
                         Exact("[KO] " + kHostA + " 443/TCP"),
                         dial(kHostB, 443),
                         Exact("[KO] " + kHostB + " 443/TCP"),
                         Exact(""),
                         Exact("iot:"),
                         dial("broker.example.invalid", 443),
                         Exact("[KO] broker.example.invalid 443/TCP"),
                         dial("broker.example.invalid", 8883),
                         Exact("[KO] broker.example.invalid 8883/TCP"),
                         Exact(""),
                         Exact(""),
                     });
}

// Nothing here depends on the resolver, so the text is compared as a whole. That also proves that
// no section heading or regions error was printed before the exit.
TEST(NoNetwork, MissingDomainEndsWithStatus255BeforeAnyCheck) {
  Outcome o = RunReachmark("");
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.out,
            "\nReachmark v1.3.1\n\n"
            "Usage: reachmark --domain DOMAIN [--bypassregions] [--verbose]\n"
            "error: --domain is required\n");
}

}  // namespace
