#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <new>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "checker/report/finding.hpp"
#include "checker/run/runner.hpp"
#include "checker/run/version.hpp"

namespace checker {
namespace {

using namespace std::chrono_literals;

// These join adjacent string literals at compile time, so the argument must itself be a literal.
// RED("KO") becomes "\x1b[31mKO\x1b[0m": the colour, the word, then the reset.
#define GREEN(w) "\x1b[32m" w "\x1b[0m"
#define RED(w) "\x1b[31m" w "\x1b[0m"
#define YELLOW(w) "\x1b[33m" w "\x1b[0m"
#define CYAN(w) "\x1b[36m" w "\x1b[0m"
#define MAGENTA(w) "\x1b[35m" w "\x1b[0m"

// A run with injected checks (all failing unless a test replaces them) and
// captured output on a terminal.
struct Harness {
  std::string out;
  std::vector<std::string> writes;
  // The only environment variables a run can see. A name missing here reads as unset, so the
  // settings of the machine running the tests have no effect.
  std::map<std::string, std::string> vars;
  // Whether standard output counts as a terminal. With false the report has no colours, even when
  // no variable turns them off.
  bool terminal = true;
  // Standard error: what the run drew there, and whether it is a terminal (a status line).
  std::string err;
  bool errTerminal = false;
  // Ctrl+C, as the program hands it to the runner (and to the real checks).
  std::stop_source stop;
  // One entry per check, in the order the checks started, such as "https web-a.test 443". A check
  // that a test replaces no longer adds to it unless the replacement does so itself.
  std::vector<std::string> calls;
  std::mutex callsMu;  // the checks may run on several threads at once
  Checks checks;

  // Records one call. The default checks go through here, so that calls from several threads don't
  // change the vector at the same time.
  void Call(std::string what) {
    std::lock_guard lock(callsMu);
    calls.push_back(std::move(what));
  }

  // The default checks record their call and then fail. Those that take a host put it in the error
  // text, so a verbose report shows which error belongs to which line. The lambdas hold this, so
  // the harness has to stay where it was built; its mutex already rules out copying and moving.
  Harness() {
    checks.getRegions = [this](const Options& o) -> base::Result<std::vector<RegionEntry>> {
      Call("regions " + o.Domain);
      return base::Error::New("regions unavailable");
    };
    checks.getPublicIp = [this](const Options& o) -> base::Result<std::string> {
      Call("publicip " + o.Domain);
      return base::Error::New("address unavailable");
    };
    checks.queryClock = [this]() -> base::Result<std::chrono::nanoseconds> {
      Call("clock");
      return base::Error::New("clock unavailable");
    };
    checks.checkTCP = [this](const std::string& host, std::int64_t port) {
      Call("tcp " + host + " " + std::to_string(port));
      return CheckResult::Failure(base::Error::New("tcp refused " + host));
    };
    checks.checkHTTPS = [this](const std::string& host, std::int64_t port) {
      Call("https " + host + " " + std::to_string(port));
      return CheckResult::Failure(base::Error::New("tls refused " + host));
    };
    checks.checkOpenVPN = [this](const std::string& host, std::int64_t port, const std::string& proto,
                                 const ProbeHooks&) {
      Call("openvpn " + host + " " + std::to_string(port) + " " + proto);
      return CheckResult::Failure(base::Error::New("vpn refused " + host));
    };
  }

  // Builds a runner from the present state of the fields. Run calls it each time, so changes to
  // vars, terminal or checks must be made before Run, and one harness can serve several runs.
  Runner MakeRunner() {
    // The returned pointer refers to the string inside vars, so vars mustn't change while a run is
    // going on. An empty value is still a set variable and differs from null.
    Environment env{[this](const char* name) -> const char* {
                      auto it = vars.find(name);
                      return it == vars.end() ? nullptr : it->second.c_str();
                    },
                    terminal, errTerminal, 80};
    // The three names given as Constants are the clock server shown under "date:" and the two
    // fixed web hosts at the end of the https block. The token comes from the harness's own stop
    // source, so a check that requests a stop there reaches this runner.
    return Runner([this](std::string_view s) { out += s; writes.emplace_back(s); }, env, checks,
                  Constants{"ntp.test", "web-a.test", "web-b.test"}, [this](std::string_view s) { err += s; },
                  stop.get_token());
  }

  // Puts a program name in front of the arguments and returns the exit status. As with main, argv
  // ends in a null pointer that isn't counted: for {"-d", "example.test"} the count is 3 and argv
  // holds 4 entries.
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "/bin/reachmark");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return MakeRunner().Run(static_cast<int>(args.size()), argv.data());
  }
};

const char* const kAllFailPlain =
    "\nReachmark v1.3.1\n\n"
    "cannot fetch regions, error: regions unavailable\n\n"
    "public ip:\n"
    "[KO] error fetching\n"
    "\n"
    "date:\n"
    "[KO] error fetching\n"
    "\n"
    "https:\n"
    "[KO] pairing.example.test 443/TCP\n"
    "[KO] remote2.pairing.example.test 443/TCP\n"
    "[KO] api.platform.example.test 443/TCP\n"
    "[KO] web-a.test 443/TCP\n"
    "[KO] web-b.test 443/TCP\n"
    "\n"
    "iot:\n"
    "[KO] broker.example.test 443/TCP\n"
    "[KO] broker.example.test 8883/TCP\n"
    "\n";

// With -v the error text comes just before the line it explains. For the public address that means
// before the block's heading, while in the other blocks the heading comes first.
const char* const kAllFailVerbosePlain =
    "\nReachmark v1.3.1\n\n"
    "cannot fetch regions, error: regions unavailable\n\n"
    "address unavailable\n"
    "public ip:\n"
    "[KO] error fetching\n"
    "\n"
    "date:\n"
    "clock unavailable\n"
    "[KO] error fetching\n"
    "\n"
    "https:\n"
    "tls refused pairing.example.test\n"
    "[KO] pairing.example.test 443/TCP\n"
    "tls refused remote2.pairing.example.test\n"
    "[KO] remote2.pairing.example.test 443/TCP\n"
    "tls refused api.platform.example.test\n"
    "[KO] api.platform.example.test 443/TCP\n"
    "tls refused web-a.test\n"
    "[KO] web-a.test 443/TCP\n"
    "tls refused web-b.test\n"
    "[KO] web-b.test 443/TCP\n"
    "\n"
    "iot:\n"
    "tcp refused broker.example.test\n"
    "[KO] broker.example.test 443/TCP\n"
    "tcp refused broker.example.test\n"
    "[KO] broker.example.test 8883/TCP\n"
    "\n";

// The heading is coloured together with its colon, but in a result only the word between the
// brackets is; the brackets, the hosts and the regions error stay plain.
const char* const kAllFailColour =
    "\nReachmark v1.3.1\n\n"
    "cannot fetch regions, error: regions unavailable\n\n"
    CYAN("public ip:") "\n"
    "[" RED("KO") "] error fetching\n"
    "\n"
    CYAN("date:") "\n"
    "[" RED("KO") "] error fetching\n"
    "\n"
    CYAN("https:") "\n"
    "[" RED("KO") "] pairing.example.test 443/TCP\n"
    "[" RED("KO") "] remote2.pairing.example.test 443/TCP\n"
    "[" RED("KO") "] api.platform.example.test 443/TCP\n"
    "[" RED("KO") "] web-a.test 443/TCP\n"
    "[" RED("KO") "] web-b.test 443/TCP\n"
    "\n"
    CYAN("iot:") "\n"
    "[" RED("KO") "] broker.example.test 443/TCP\n"
    "[" RED("KO") "] broker.example.test 8883/TCP\n"
    "\n";

// The verbose error lines carry no colour. Take the colour sequences away and this equals
// kAllFailVerbosePlain byte for byte.
const char* const kAllFailVerboseColour =
    "\nReachmark v1.3.1\n\n"
    "cannot fetch regions, error: regions unavailable\n\n"
    "address unavailable\n"
    CYAN("public ip:") "\n"
    "[" RED("KO") "] error fetching\n"
    "\n"
    CYAN("date:") "\n"
    "clock unavailable\n"
    "[" RED("KO") "] error fetching\n"
    "\n"
    CYAN("https:") "\n"
    "tls refused pairing.example.test\n"
    "[" RED("KO") "] pairing.example.test 443/TCP\n"
    "tls refused remote2.pairing.example.test\n"
    "[" RED("KO") "] remote2.pairing.example.test 443/TCP\n"
    "tls refused api.platform.example.test\n"
    "[" RED("KO") "] api.platform.example.test 443/TCP\n"
    "tls refused web-a.test\n"
    "[" RED("KO") "] web-a.test 443/TCP\n"
    "tls refused web-b.test\n"
    "[" RED("KO") "] web-b.test 443/TCP\n"
    "\n"
    CYAN("iot:") "\n"
    "tcp refused broker.example.test\n"
    "[" RED("KO") "] broker.example.test 443/TCP\n"
    "tcp refused broker.example.test\n"
    "[" RED("KO") "] broker.example.test 8883/TCP\n"
    "\n";

// Failed checks don't change the exit status: it is 0 in each case, though not one check
// succeeded. Colours go away for any one of three reasons, each tried alone here: NO_COLOR is set,
// TERM is "dumb", or the output is no terminal.
TEST(Report, AllChecksFailingExactBytes) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> vars;
    bool terminal;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{"-d", "example.test"}, {{"NO_COLOR", "1"}}, true, kAllFailPlain},
      {{"-d", "example.test", "-v"}, {{"NO_COLOR", "1"}}, true, kAllFailVerbosePlain},
      {{"-d", "example.test"}, {}, true, kAllFailColour},
      {{"--domain=example.test", "--verbose"}, {}, true, kAllFailVerboseColour},
      {{"-d", "example.test"}, {{"TERM", "dumb"}}, true, kAllFailPlain},
      {{"-d", "example.test", "-v"}, {}, false, kAllFailVerbosePlain},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A new harness for each case, so no output or variables carry over from the one before.
    Harness h;
    h.vars = cases[i].vars;
    h.terminal = cases[i].terminal;
    EXPECT_EQ(h.Run(cases[i].args), 0);
    EXPECT_EQ(h.out, cases[i].expected) << "case " << i;
  }
}

// With the default of one job the checks start one after another in the order of the report. The
// regions request comes first, although its vpn blocks would be printed last. Comparing the whole
// list also shows that no vpn probe is made when the regions could not be fetched.
TEST(Report, RunsChecksInReportOrder) {
  Harness h;
  ASSERT_EQ(h.Run({"-d", "example.test"}), 0);
  const std::vector<std::string> expected = {
      "regions example.test",
      "publicip example.test",
      "clock",
      "https pairing.example.test 443",
      "https remote2.pairing.example.test 443",
      "https api.platform.example.test 443",
      "https web-a.test 443",
      "https web-b.test 443",
      "tcp broker.example.test 443",
      "tcp broker.example.test 8883",
  };
  EXPECT_EQ(h.calls, expected);
}

TEST(Report, HelpAndCommandLineErrorsRunNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string expected;
  };
  // The program as the system names it ("reachmark", or the test's own .exe on Windows).
  const std::string usage = "Usage: " + ProgramName("/bin/reachmark") + " --domain DOMAIN [--bypassregions] [--verbose]\n";
  const std::vector<Case> cases = {
      {{"-h"},
       0,
       "\nReachmark v1.3.1\n\n" + usage + "\n"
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
       "  --help, -h             display this help and exit\n"},
      // The version text alone, without the banner: its first line names the program.
      {{"--version"}, 0, VersionText()},
      {{},
       -1,
       "\nReachmark v1.3.1\n\n" + usage + "error: --domain is required\n"},
      {{"--json", "--prometheus", "-d", "example.test"},
       -1,
       "\nReachmark v1.3.1\n\n" + usage + "error: --json and --prometheus cannot be used together: choose one report\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.Run(c.args), c.status);
    EXPECT_EQ(h.out, c.expected);
    EXPECT_TRUE(h.calls.empty());
  }
}

// A mix of passing and failing checks with -v, to fix where details, errors and vpn blocks go when
// both kinds of result stand side by side.
TEST(Report, SuccessfulRunWithFetchedRegionsAndDetails) {
  Harness h;
  h.checks.getRegions = [](const Options&) -> base::Result<std::vector<RegionEntry>> {
    // An entry lists the fallback endpoint, the region's name, then the primary endpoint, while
    // the report prints the primary first. The second entry has no name and an empty fallback: it
    // is still probed, and gives the heading "vpn :" and a line with an empty host and port 0.
    return std::vector<RegionEntry>{{{"f.eu.test", 443}, "eu", {"p.eu.test", 1194}}, {{"", 0}, "", {"p.x.test", 1195}}};
  };
  h.checks.getPublicIp = [](const Options&) -> base::Result<std::string> { return std::string("203.0.113.7"); };
  // 1.5 seconds, printed as "diff: 1s" since the fraction is cut off, not rounded.
  h.checks.queryClock = []() -> base::Result<std::chrono::nanoseconds> { return std::chrono::nanoseconds(1'500'000'000); };
  // The four strings of a success become four INFO lines below its OK line. web-a.test fails
  // instead, so it shows its error above and no details.
  h.checks.checkHTTPS = [](const std::string& host, std::int64_t) {
    if (host == "web-a.test") return CheckResult::Failure(base::Error::New("tls: bad"));
    return CheckResult::Success(std::vector<std::string>{"Common Name: " + host, "Issuer: CN=Root", "Expiry: E", "Authority Key Id: AB"});
  };
  // Only the port decides, so the same broker host gives one OK and one KO line.
  h.checks.checkTCP = [](const std::string&, std::int64_t port) {
    return port == 443 ? CheckResult::Success() : CheckResult::Failure(base::Error::New("refused"));
  };
  h.checks.checkOpenVPN = [&](const std::string& host, std::int64_t port, const std::string& proto,
                              const ProbeHooks&) {
    // This lambda takes the place of the recording default, so it has to note the call itself for
    // the comparison at the end of the test.
    h.calls.push_back("openvpn " + host + " " + std::to_string(port) + " " + proto);
    return host == "p.eu.test" ? CheckResult::Success() : CheckResult::Failure(base::Error::New("openvpn handshake error"));
  };
  ASSERT_EQ(h.Run({"-d", "example.test", "-v"}), 0);
  const std::string expected =
      "\nReachmark v1.3.1\n\n"
      CYAN("public ip:") "\n"
      "[" GREEN("OK") "] 203.0.113.7\n"
      "\n"
      CYAN("date:") "\n"
      "[" GREEN("OK") "] diff: 1s\n"
      "[" MAGENTA("INFO") "] Server: ntp.test\n"
      "\n"
      CYAN("https:") "\n"
      "[" GREEN("OK") "] pairing.example.test 443/TCP\n"
      "[" MAGENTA("INFO") "] Common Name: pairing.example.test\n"
      "[" MAGENTA("INFO") "] Issuer: CN=Root\n"
      "[" MAGENTA("INFO") "] Expiry: E\n"
      "[" MAGENTA("INFO") "] Authority Key Id: AB\n"
      "[" GREEN("OK") "] remote2.pairing.example.test 443/TCP\n"
      "[" MAGENTA("INFO") "] Common Name: remote2.pairing.example.test\n"
      "[" MAGENTA("INFO") "] Issuer: CN=Root\n"
      "[" MAGENTA("INFO") "] Expiry: E\n"
      "[" MAGENTA("INFO") "] Authority Key Id: AB\n"
      "[" GREEN("OK") "] api.platform.example.test 443/TCP\n"
      "[" MAGENTA("INFO") "] Common Name: api.platform.example.test\n"
      "[" MAGENTA("INFO") "] Issuer: CN=Root\n"
      "[" MAGENTA("INFO") "] Expiry: E\n"
      "[" MAGENTA("INFO") "] Authority Key Id: AB\n"
      "tls: bad\n"
      "[" RED("KO") "] web-a.test 443/TCP\n"
      "[" GREEN("OK") "] web-b.test 443/TCP\n"
      "[" MAGENTA("INFO") "] Common Name: web-b.test\n"
      "[" MAGENTA("INFO") "] Issuer: CN=Root\n"
      "[" MAGENTA("INFO") "] Expiry: E\n"
      "[" MAGENTA("INFO") "] Authority Key Id: AB\n"
      "\n"
      CYAN("iot:") "\n"
      "[" GREEN("OK") "] broker.example.test 443/TCP\n"
      "refused\n"
      "[" RED("KO") "] broker.example.test 8883/TCP\n"
      "\n"
      CYAN("vpn eu:") "\n"
      "[" GREEN("OK") "] p.eu.test 1194/UDP\n"
      "openvpn handshake error\n"
      "[" RED("KO") "] f.eu.test 443/TCP\n"
      "\n"
      CYAN("vpn :") "\n"
      "openvpn handshake error\n"
      "[" RED("KO") "] p.x.test 1195/UDP\n"
      "openvpn handshake error\n"
      "[" RED("KO") "]  0/TCP\n"
      "\n";
  EXPECT_EQ(h.out, expected);
  // The primary endpoint goes over UDP, the fallback over TCP.
  std::vector<std::string> vpnCalls;
  // Keeps only the vpn calls. Within a region the primary comes before the fallback, and the
  // regions keep the order in which they were returned.
  for (const auto& c : h.calls)
    if (c.starts_with("openvpn")) vpnCalls.push_back(c);
  EXPECT_EQ(vpnCalls, (std::vector<std::string>{"openvpn p.eu.test 1194 udp", "openvpn f.eu.test 443 tcp",
                                                "openvpn p.x.test 1195 udp", "openvpn  0 tcp"}));
}

// Skipping the regions request and getting an empty list must look alike to the user. An empty
// list is a success, so it brings neither an error line nor a vpn heading.
TEST(Report, BypassAndEmptyRegionListGiveTheSameReport) {
  Harness bypass;
  ASSERT_EQ(bypass.Run({"-d", "example.test", "-b", "-v"}), 0);
  EXPECT_EQ(std::count(bypass.calls.begin(), bypass.calls.end(), "regions example.test"), 0);

  Harness empty;
  empty.checks.getRegions = [](const Options&) -> base::Result<std::vector<RegionEntry>> {
    return std::vector<RegionEntry>{};
  };
  ASSERT_EQ(empty.Run({"-d", "example.test", "-v"}), 0);
  EXPECT_EQ(empty.out, bypass.out);
  EXPECT_EQ(empty.out.find("cannot fetch regions"), std::string::npos);
  // Two reports could also be equal by both being cut short; finding the last fixed heading shows
  // that the run got that far.
  EXPECT_NE(empty.out.find(CYAN("iot:") "\n"), std::string::npos);
}

// The limit of 300 seconds is inclusive in both directions and applies to the nanoseconds, before
// they are cut to whole seconds. So 300'000'000'001 ns prints "300s" like the exact limit but gets
// the warning mark. Cutting goes towards zero: -1.9 s prints "-1s", and -0.9 s prints "0s" without
// a sign. The smallest 64-bit value has no positive counterpart, so a verdict that negates the
// offset first would overflow there.
TEST(Report, ClockVerdictAndTruncatedSeconds) {
  struct Case {
    std::int64_t offsetNs;
    std::string line;
  };
  const std::vector<Case> cases = {
      {0, "[" GREEN("OK") "] diff: 0s"},
      {300'000'000'000, "[" GREEN("OK") "] diff: 300s"},
      {-300'000'000'000, "[" GREEN("OK") "] diff: -300s"},
      {300'000'000'001, "[" YELLOW("!!") "] diff: 300s"},
      {-300'000'000'001, "[" YELLOW("!!") "] diff: -300s"},
      {-900'000'000, "[" GREEN("OK") "] diff: 0s"},
      {-1'900'000'000, "[" GREEN("OK") "] diff: -1s"},
      {299'900'000'000, "[" GREEN("OK") "] diff: 299s"},
      {-300'700'000'000, "[" YELLOW("!!") "] diff: -300s"},
      {std::numeric_limits<std::int64_t>::max(), "[" YELLOW("!!") "] diff: 9223372036s"},
      {std::numeric_limits<std::int64_t>::min(), "[" YELLOW("!!") "] diff: -9223372036s"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.checks.queryClock = [&]() -> base::Result<std::chrono::nanoseconds> { return std::chrono::nanoseconds(c.offsetNs); };
    ASSERT_EQ(h.Run({"-d", "example.test", "-b"}), 0);
    // The heading and the server line are part of the search, so the verdict has to stand in the
    // date block, and the server is named whether the clock is good or not.
    const std::string block = CYAN("date:") "\n" + c.line + "\n[" MAGENTA("INFO") "] Server: ntp.test\n\n";
    EXPECT_NE(h.out.find(block), std::string::npos) << c.offsetNs << "\n" << h.out;
  }
}

// A successful fetch of an empty string counts as a failure, but there is no error to show, even
// with -v. An error text would stand between the blank line and the "public ip:" heading, so the
// search begins with both line ends.
TEST(Report, PublicAddressEmptyAfterTrimmingIsNotFetchedWithoutErrorText) {
  Harness h;
  h.vars["NO_COLOR"] = "yes";
  h.checks.getPublicIp = [](const Options&) -> base::Result<std::string> { return std::string(); };
  ASSERT_EQ(h.Run({"-d", "example.test", "-b", "-v"}), 0);
  EXPECT_NE(h.out.find("\n\npublic ip:\n[KO] error fetching\n\ndate:\n"), std::string::npos) << h.out;
}

// The values fit one rule: subname, a space, name and a colon are joined, and then spaces are
// trimmed. With no subname, " https:" becomes "https:". With no name, the space in "vpn :" stays
// because the colon follows it. A tab isn't trimmed: " \teu:" gives "\teu:".
TEST(Report, RegionHeaderTrimsBlanksAtBothEndsOnly) {
  struct Case {
    std::string subname, name, header;
  };
  const std::vector<Case> cases = {
      {"", "https", "https:"}, {"vpn", "eu", "vpn eu:"},     {"vpn", "", "vpn :"},
      {"vpn", " eu ", "vpn  eu :"}, {"", "", ":"},          {"", "  x", "x:"},
      {" vpn", "eu", "vpn eu:"},    {"", "\teu", "\teu:"},
  };
  // Region takes the name first and the subname second, the other way round from Case.
  for (const auto& c : cases) EXPECT_EQ(RegionHeader(Region{c.name, c.subname, {}}), c.header) << c.name;
}

// The last field of a test chooses the check and is compared with case, so "TCP" is as unknown as
// "quic". The error names the protocol field instead, which is why the second one reads
// "unsupported protocol: tcp". In the result line the protocol is put in capitals.
TEST(Report, UnsupportedTypeFailsWithoutCallAndNamesTheProto) {
  Harness h;
  const std::vector<ConnectivityTest> tests = {{"h.test", "sctp", 9, "quic"}, {"h.test", "tcp", 10, "TCP"}};
  std::vector<ProbeOutcome> outcomes;
  for (const auto& t : tests) outcomes.push_back(DispatchTest(h.checks, t, ProbeHooks{}));
  EXPECT_TRUE(h.calls.empty());
  // The same outcomes are rendered twice: verbosity changes only the text, and nothing is probed
  // again for it.
  for (bool verbose : {false, true}) {
    std::string out;
    for (size_t i = 0; i < tests.size(); ++i) out += TestPart(tests[i], outcomes[i], Palette(false), verbose);
    const std::string expected = verbose ? "unsupported protocol: sctp\n[KO] h.test 9/SCTP\n"
                                           "unsupported protocol: tcp\n[KO] h.test 10/TCP\n"
                                         : "[KO] h.test 9/SCTP\n[KO] h.test 10/TCP\n";
    EXPECT_EQ(out, expected);
  }
}

TEST(Report, HttpsLineHasDetailsOnlyOnSuccess) {
  // A failure that still carries details must not print them.
  const ConnectivityTest bad{"bad.test", "tcp", 443, "https"};
  const ConnectivityTest good{"good.test", "tcp", 443, "https"};
  // The bad result carries the detail "x" and the error "no", and neither appears: details need a
  // success, and error text needs the verbose flag, which is false here. The good result shows its
  // details without that flag.
  const std::string out =
      TestPart(bad, CheckResult{false, std::vector<std::string>{"x"}, base::Error::New("no")}, Palette(false), false) +
      TestPart(good, CheckResult::Success(std::vector<std::string>{"a", "b", "c", "d"}), Palette(false), false);
  EXPECT_EQ(out, "[KO] bad.test 443/TCP\n[OK] good.test 443/TCP\n[INFO] a\n[INFO] b\n[INFO] c\n[INFO] d\n");
}

}  // namespace
}  // namespace checker

namespace checker {
namespace {

// Every text of the report that comes from the network, with escape sequences, control characters
// and UTF-8 in it: the escape sequences and control characters are written out visibly, the
// UTF-8 keeps its bytes, and the only escape characters left are the report's own colours.
TEST(Report, TextFromTheNetworkCannotSteerTheTerminal) {
  const std::string hostile = "\x1b]2;owned\x07\x1b[2J\r\x9b";  // a title, a clear screen, a CR, a stray byte
  // What the report must show in place of those bytes: a carriage return becomes the two
  // characters \r, the others become \x with two hex digits, and the printable characters between
  // them stay.
  const std::string shown = "\\x1b]2;owned\\x07\\x1b[2J\\r\\x9b";
  Harness h;
  h.checks.getRegions = [&](const Options&) -> base::Result<std::vector<RegionEntry>> {
    // The region's name goes into a heading and the fallback host into a result line, so both ways
    // to the terminal are covered. In "Z\xc3\xbcrich" the hex escape ends at the r, which is no
    // hex digit, so the two UTF-8 bytes of the umlaut are followed by plain letters.
    return std::vector<RegionEntry>{{{"f" + hostile + ".test", 443}, "Z\xc3\xbcrich" + hostile, {"p.test", 1194}}};
  };
  h.checks.getPublicIp = [&](const Options&) -> base::Result<std::string> {
    // The line end at the close of the address isn't escaped. Together with the one that ends the
    // result line and the blank line after the block, it makes the three line ends searched for
    // below.
    return std::string("203.0.113.7" + hostile + "\n");
  };
  h.checks.queryClock = [&]() -> base::Result<std::chrono::nanoseconds> {
    return base::Error::New("ntp: " + hostile);
  };
  h.checks.checkHTTPS = [&](const std::string&, std::int64_t) {
    return CheckResult::Success(
        std::vector<std::string>{"Common Name: " + hostile, "Issuer: O=Z\xc3\xbcrich AG", "Expiry: E", "Authority Key Id: "});
  };
  h.checks.checkOpenVPN = [&](const std::string&, std::int64_t, const std::string&, const ProbeHooks&) {
    return CheckResult::Failure(base::Error::New("openvpn handshake error: " + hostile));
  };
  for (bool colour : {true, false}) {
    SCOPED_TRACE(colour ? "colours" : "NO_COLOR");
    // One harness serves both rounds, and Run appends to out, so the earlier report and the
    // earlier NO_COLOR have to go first.
    h.out.clear();
    h.vars.clear();
    if (!colour) h.vars["NO_COLOR"] = "1";
    ASSERT_EQ(h.Run({"-v", "-d", "example.test"}), 0);
    // Without the colour sequences, not one escape character or other control character but
    // the line ends.
    const std::string bare = std::regex_replace(h.out, std::regex("\x1b\\[[0-9]+m"), "");
    // Removing the sequences changes the text only in the round with colours, which also proves
    // that NO_COLOR left none.
    EXPECT_EQ(bare != h.out, colour);
    // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there
    // and fall below 0x20. The stray byte 0x9b would pass this test, so it is left to the exact
    // searches that follow.
    for (char c : bare) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
    EXPECT_EQ(bare.find('\x1b'), std::string::npos);
    EXPECT_NE(bare.find("[OK] 203.0.113.7" + shown + "\n\n\n"), std::string::npos) << bare;  // its line end kept
    EXPECT_NE(bare.find("\nntp: " + shown + "\n[KO] error fetching\n"), std::string::npos) << bare;
    EXPECT_NE(bare.find("[INFO] Common Name: " + shown + "\n"), std::string::npos) << bare;
    EXPECT_NE(bare.find("[INFO] Issuer: O=Z\xc3\xbcrich AG\n"), std::string::npos) << bare;
    EXPECT_NE(bare.find("\nvpn Z\xc3\xbcrich" + shown + ":\n"), std::string::npos) << bare;
    EXPECT_NE(bare.find("\nopenvpn handshake error: " + shown + "\n[KO] f" + shown + ".test 443/TCP\n"),
              std::string::npos)
        << bare;
  }
}

}  // namespace
}  // namespace checker

namespace checker {
namespace {

// With several jobs, each test runs exactly once, whichever finishes first: the regions request
// (whose tests are queued by the task that brought them) or the queueing of the fixed regions on
// the calling thread. Instant checks make both orders common; many runs with several job counts
// meet both. Every probe call is counted by its endpoint.
TEST(Report, EachTestRunsExactlyOnceWithSeveralJobs) {
  constexpr int kRegions = 40;
  std::vector<RegionEntry> regions;
  for (int i = 0; i < kRegions; ++i)
    regions.push_back({{fmt::format("f{}.test", i), 443}, fmt::format("r{}", i), {fmt::format("p{}.test", i), 1194}});
  // Filled in the first round and compared with every later one, so 1 has to stay the first job
  // count in the list.
  std::string oneAtATime;  // the report of the first run, with one job
  for (int jobs : {1, 2, 4, 16, 64}) {
    // One job has a fixed order, so a single run is enough; each of the other four counts gets
    // ten, 41 runs in all.
    for (int run = 0; run < (jobs == 1 ? 1 : 10); ++run) {
      SCOPED_TRACE(fmt::format("-j {} run {}", jobs, run));
      std::mutex mu;
      std::map<std::string, int> calls;
      // Counts a call under its text. The checks may call it from several threads, hence the lock.
      // The map and the mutex are declared before the harness whose lambdas use them, so they
      // outlive it.
      auto count = [&](const std::string& what) {
        std::lock_guard lock(mu);
        ++calls[what];
      };
      Harness h;
      h.checks.getRegions = [&](const Options&) -> base::Result<std::vector<RegionEntry>> {
        count("regions");
        return regions;
      };
      h.checks.getPublicIp = [&](const Options&) -> base::Result<std::string> {
        count("public ip");
        return std::string("203.0.113.7");
      };
      h.checks.queryClock = [&]() -> base::Result<std::chrono::nanoseconds> {
        count("clock");
        return std::chrono::nanoseconds(0);
      };
      h.checks.checkTCP = [&](const std::string& host, std::int64_t port) {
        count(fmt::format("tcp {} {}", host, port));
        return CheckResult::Success();
      };
      h.checks.checkHTTPS = [&](const std::string& host, std::int64_t port) {
        count(fmt::format("https {} {}", host, port));
        return CheckResult::Success();
      };
      h.checks.checkOpenVPN = [&](const std::string& host, std::int64_t port, const std::string& proto,
                                  const ProbeHooks&) {
        count(fmt::format("openvpn {} {} {}", host, port, proto));
        return CheckResult::Success();
      };
      h.vars["NO_COLOR"] = "1";
      ASSERT_EQ(h.Run({"-j", std::to_string(jobs), "-d", "example.test"}), 0);
      // 3 requests, 5 web hosts, 2 broker ports, 2 endpoints per region: each once.
      ASSERT_EQ(calls.size(), 3u + 5u + 2u + 2u * kRegions);
      // With 40 regions the sum above is 90 distinct texts. A test that never ran would lower that
      // number, and a test that ran twice shows up here as a count of 2.
      for (const auto& [what, n] : calls) ASSERT_EQ(n, 1) << what;
      for (int i = 0; i < kRegions; ++i) {
        ASSERT_EQ(calls.count(fmt::format("openvpn p{}.test 1194 udp", i)), 1u);
        ASSERT_EQ(calls.count(fmt::format("openvpn f{}.test 443 tcp", i)), 1u);
      }
      // And the report is the one a run of one check after another writes.
      if (jobs == 1) oneAtATime = h.out;
      ASSERT_EQ(h.out, oneAtATime);
      // The fixed part has 3 lines for the banner, 3 for the public address, 4 for the date with
      // its server, 7 for https and 4 for iot, 21 in all. A region adds a heading, two results and
      // a blank line, so 40 regions bring the total to 181.
      ASSERT_EQ(std::count(h.out.begin(), h.out.end(), '\n'), 21 + 4 * kRegions);
    }
  }
}

// With several jobs the fetched regions' OpenVPN tests over TCP (the longer handshakes) start
// before those over UDP, so that the last wave is made of short ones; the report keeps its order.
// With two jobs, when the first test over UDP is taken from the queue every test over TCP has
// been taken, and all but the one the other job may still hold have been seen starting: so the
// first OpenVPN test seen is one over TCP, and at least five of the first six are (however the
// jobs are scheduled).
TEST(Report, SeveralJobsStartTheOpenVPNTestsOverTcpFirst) {
  std::vector<RegionEntry> regions;
  for (int i = 0; i < 6; ++i)
    regions.push_back({{fmt::format("f{}.test", i), 443}, fmt::format("r{}", i), {fmt::format("p{}.test", i), 1194}});
  std::string oneAtATime;
  for (int jobs : {1, 2}) {
    SCOPED_TRACE(jobs);
    Harness h;
    h.checks.getRegions = [&](const Options&) -> base::Result<std::vector<RegionEntry>> { return regions; };
    std::vector<std::string> order;
    std::mutex mu;
    h.checks.checkOpenVPN = [&](const std::string& host, std::int64_t, const std::string& proto, const ProbeHooks&) {
      std::lock_guard lock(mu);
      order.push_back(proto);
      return CheckResult::Failure(base::Error::New("vpn refused " + host));
    };
    h.vars["NO_COLOR"] = "1";
    ASSERT_EQ(h.Run({"-j", std::to_string(jobs), "-d", "example.test"}), 0);
    ASSERT_EQ(order.size(), 12u);
    if (jobs == 1) {
      // One at a time: report order, each region's UDP test before its TCP test.
      for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i % 2 == 0 ? "udp" : "tcp") << i;
      oneAtATime = h.out;
    } else {
      EXPECT_EQ(order.front(), "tcp");
      EXPECT_GE(std::count(order.begin(), order.begin() + 6, std::string("tcp")), 5) << fmt::format("{}", fmt::join(order, " "));
      EXPECT_EQ(h.out, oneAtATime);
    }
  }
}

// Every check's start time, from the start of the run, beside its duration, lets a reader draw the
// run's waterfall. With one job the checks run in report order, one after the other: each starts
// once the one before has ended. Each check takes a few milliseconds of the steady clock (it waits
// for the clock to move, so that a start left at zero cannot pass).
TEST(Report, JsonGivesEveryCheckItsStartTime) {
  auto spend = [] {
    const auto until = std::chrono::steady_clock::now() + 3ms;
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  Harness h;
  h.checks.getRegions = [&](const Options&) -> base::Result<std::vector<RegionEntry>> {
    spend();
    return std::vector<RegionEntry>{{{"f.test", 443}, "eu", {"p.test", 1194}}};
  };
  h.checks.getPublicIp = [&](const Options&) -> base::Result<std::string> {
    spend();
    return std::string("203.0.113.7");
  };
  h.checks.queryClock = [&]() -> base::Result<std::chrono::nanoseconds> {
    spend();
    return std::chrono::nanoseconds(0);
  };
  h.checks.checkTCP = [&](const std::string&, std::int64_t) {
    spend();
    return CheckResult::Success();
  };
  h.checks.checkHTTPS = h.checks.checkTCP;
  h.checks.checkOpenVPN = [&](const std::string&, std::int64_t, const std::string&, const ProbeHooks&) {
    spend();
    return CheckResult::Success();
  };
  ASSERT_EQ(h.Run({"--json", "-d", "example.test"}), 0);
  const auto doc = nlohmann::json::parse(h.out);
  // The checks in the order they ran: regions, public address, clock, then the tests.
  std::vector<std::pair<std::int64_t, std::int64_t>> checks = {
      {doc["regions_started_ms"], doc["regions_elapsed_ms"]},
      {doc["public_ip"]["started_ms"], doc["public_ip"]["elapsed_ms"]},
      {doc["clock"]["started_ms"], doc["clock"]["elapsed_ms"]}};
  for (const auto& region : doc["regions"])
    for (const auto& test : region["tests"]) checks.emplace_back(test["started_ms"], test["elapsed_ms"]);
  ASSERT_EQ(checks.size(), 3u + 5u + 2u + 2u);
  for (size_t i = 0; i < checks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(checks[i].second, 3);
    // Whole milliseconds, each rounded down: a start may show one below the previous end.
    if (i > 0) {
      EXPECT_GE(checks[i].first, checks[i - 1].first + checks[i - 1].second - 1);
    }
    EXPECT_LE(checks[i].first + checks[i].second, doc["duration_ms"].get<std::int64_t>());
  }
}

}  // namespace
}  // namespace checker

namespace checker {
namespace {

// Ctrl+C in the middle of a run: the probe that is running when it comes is told (through the token
// the checks share with the runner) and ends early; no check starts any more, the report ends
// with what was written, the status line is erased, and the run returns 130.
TEST(Interrupt, StopEndsTheRunWhereItIs) {
  std::string oneAtATime;  // the report of the run with one job
  for (int jobs : {1, 4}) {
    SCOPED_TRACE(fmt::format("-j {}", jobs));
    Harness h;
    h.vars["NO_COLOR"] = "1";
    // Lets the runner draw a status line on standard error, so that its erasing can be checked at
    // the end.
    h.errTerminal = true;
    std::mutex mu;
    int startedAfterStop = 0;
    std::vector<std::string> started;
    // Notes each check as it begins, and counts those that begin once the stop was requested. The
    // count is asserted only for one job: with several, a check taken up just before the stop may
    // get here just after it.
    auto start = [&](const std::string& what) {
      std::lock_guard lock(mu);
      started.push_back(what);
      if (h.stop.stop_requested()) ++startedAfterStop;
    };
    h.checks.getRegions = [&](const Options&) -> base::Result<std::vector<RegionEntry>> {
      start("regions");
      // The stop comes at the primary endpoint of the second region, so there is a finished region
      // before it and one after it that must never be reported.
      return std::vector<RegionEntry>{{{"f0.test", 443}, "r0", {"p0.test", 1194}},
                                      {{"f1.test", 443}, "r1", {"p1.test", 1194}},
                                      {{"f2.test", 443}, "r2", {"p2.test", 1194}}};
    };
    h.checks.getPublicIp = [&](const Options&) -> base::Result<std::string> {
      start("public ip");
      return std::string("203.0.113.7");
    };
    h.checks.queryClock = [&]() -> base::Result<std::chrono::nanoseconds> {
      start("clock");
      return std::chrono::nanoseconds(0);
    };
    h.checks.checkTCP = [&](const std::string& host, std::int64_t) {
      start("tcp " + host);
      return CheckResult::Success();
    };
    h.checks.checkHTTPS = [&](const std::string& host, std::int64_t) {
      start("https " + host);
      return CheckResult::Success();
    };
    bool toldToStop = false;
    h.checks.checkOpenVPN = [&](const std::string& host, std::int64_t, const std::string&, const ProbeHooks&) {
      start("openvpn " + host);
      if (host != "p1.test") return CheckResult::Success();
      // Ctrl+C while this handshake waits; a real probe ends when its token says so, failed.
      h.stop.request_stop();
      // Read through a token, as a real probe would, to show that the request is visible to the
      // check while it is still running.
      toldToStop = h.stop.get_token().stop_requested();
      return CheckResult::Failure(base::Error::New("openvpn handshake error: context canceled"));
    };
    // 130 is the shell convention for a program ended by Ctrl+C: 128 plus 2, the number of SIGINT.
    // It sets this run apart from one that finished with failures, which returns 0.
    ASSERT_EQ(h.Run({"-j", std::to_string(jobs), "-d", "example.test"}), 130);
    EXPECT_TRUE(toldToStop);
    // What was written stays, and nothing came after: the stopped probe has no line, nor anything after it.
    EXPECT_EQ(h.out.find("p1.test"), std::string::npos) << h.out;
    EXPECT_EQ(h.out.find("r2"), std::string::npos) << h.out;
    // The stopped probe returned a failure, but only because it was told to end. Showing it as KO
    // would report a fault that nobody measured, so it is left out.
    EXPECT_EQ(h.out.find("[KO]"), std::string::npos) << h.out;
    std::lock_guard lock(mu);
    if (jobs == 1) {
      // One check after another: exactly those before the stopped one ran, in report order.
      EXPECT_EQ(startedAfterStop, 0);
      EXPECT_EQ(started.back(), "openvpn p1.test");
      // 13 checks: three requests, five web hosts, two broker ports, both endpoints of r0 and the
      // stopped p1.test. The fallback f1.test must not have started.
      EXPECT_EQ(started.size(), 3u + 5u + 2u + 2u + 1u);
      EXPECT_TRUE(h.out.starts_with("\nReachmark v1.3.1\n\npublic ip:\n[OK] 203.0.113.7\n")) << h.out;
      // The report may end on the bare heading of r1, because the heading is written before the
      // first result of its block is known.
      EXPECT_TRUE(h.out.ends_with("vpn r0:\n[OK] p0.test 1194/UDP\n[OK] f0.test 443/TCP\n\nvpn r1:\n")) << h.out;
      // Kept for the round with four jobs, whose report must be a beginning of this one.
      oneAtATime = h.out;
    } else {
      // Several at a time: results that came in after the stop are not written, so the report
      // is the same up to where it ended, at the stopped test's region at the latest.
      EXPECT_TRUE(oneAtATime.starts_with(h.out)) << h.out;
    }
    // With several jobs a status line may be drawn on standard error (a terminal; the run is
    // quick, it need not have been): whatever was drawn was erased at the end.
    if (jobs > 1)
      EXPECT_TRUE(h.err.empty() || h.err.ends_with("\r\x1b[K")) << h.err;
    else
      EXPECT_EQ(h.err, "");
  }
}

// Ctrl+C before the checks began: none of them runs, and a JSON document is not written at all.
TEST(Interrupt, StopBeforeTheChecksRunsNone) {
  // The two formats differ in what they may leave behind: the text report has its banner already,
  // while half a JSON document would be of no use to a reader, so nothing is written.
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    Harness h;
    h.vars["NO_COLOR"] = "1";
    h.stop.request_stop();
    std::vector<std::string> args = {"-d", "example.test"};
    // Placed in front of the others; Harness::Run then puts the program name before it.
    if (json) args.insert(args.begin(), "--json");
    EXPECT_EQ(h.Run(args), 130);
    EXPECT_TRUE(h.calls.empty());
    // The same stop and the same status of 130, but the text output ends right after the banner,
    // without a heading.
    EXPECT_EQ(h.out, json ? "" : "\nReachmark v1.3.1\n\n");
  }
}

}  // namespace
}  // namespace checker

namespace checker {
namespace {

// A check that throws (whatever a peer sent to make it) fails like any other, with -v saying so,
// and the run goes on to the end of its report.
TEST(Report, ACheckThatThrowsFailsAndTheReportIsWhole) {
  for (int jobs : {1, 4}) {
    SCOPED_TRACE(fmt::format("-j {}", jobs));
    Harness h;
    h.vars["NO_COLOR"] = "1";
    h.checks.getRegions = [](const Options&) -> base::Result<std::vector<RegionEntry>> {
      return std::vector<RegionEntry>{{{"f.test", 443}, "eu", {"p.test", 1194}}};
    };
    // The return type has to be written out, since a body that only throws would otherwise be
    // taken to return void and not fit the check.
    h.checks.getPublicIp = [](const Options&) -> base::Result<std::string> { throw std::runtime_error("odd body"); };
    // This exception has a text of its own from the library, which the report shows after the
    // colon in the same way as that of the runtime_error.
    h.checks.checkHTTPS = [](const std::string&, std::int64_t) -> CheckResult { throw std::bad_alloc(); };
    h.checks.checkOpenVPN = [](const std::string& host, std::int64_t, const std::string&,
                               const ProbeHooks&) -> CheckResult {
      // An int isn't derived from std::exception and has no text, so it must be caught separately.
      // The report then has the message without a colon. The fallback of the same region still
      // gets its turn and succeeds.
      if (host == "p.test") throw 42;
      return CheckResult::Success();
    };
    // The status stays 0, as for checks that fail in the ordinary way. Four jobs also cover
    // exceptions thrown on other threads, where one that got away would end the whole program.
    ASSERT_EQ(h.Run({"-v", "-j", std::to_string(jobs), "-d", "example.test"}), 0);
    // The message takes the place of an ordinary verbose error, so for the public address it again
    // stands above the heading.
    EXPECT_NE(h.out.find("the check failed unexpectedly: odd body\npublic ip:\n[KO] error fetching\n"),
              std::string::npos)
        << h.out;
    EXPECT_NE(h.out.find("the check failed unexpectedly: std::bad_alloc\n[KO] pairing.example.test 443/TCP\n"),
              std::string::npos)
        << h.out;
    // The report has to end with the complete last block and its blank line, which shows that
    // three kinds of exception along the way cut nothing off.
    EXPECT_TRUE(h.out.ends_with("vpn eu:\nthe check failed unexpectedly\n[KO] p.test 1194/UDP\n[OK] f.test 443/TCP\n\n"))
        << h.out;
  }
}

}  // namespace
}  // namespace checker

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace checker {
namespace {

// Every line of an exposition: a HELP or TYPE line, or a sample.
void ExpectExposition(const std::string& text) {
  ASSERT_TRUE(text.starts_with("# HELP reachmark_build_info ")) << text;
  ASSERT_TRUE(text.ends_with("\n"));
  const std::regex line(R"re((# (HELP|TYPE) reachmark_[a-z_]+ .+)|(reachmark_[a-z_]+(\{.*\})? [-+0-9.e]+))re");
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t end = text.find('\n', begin);
    const std::string l = text.substr(begin, end - begin);
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    begin = end + 1;
  }
}

// --prometheus: the metrics alone on standard output, with the run's findings.
TEST(Report, PrometheusWritesTheMetricsAlone) {
  Harness h;
  ASSERT_EQ(h.Run({"--prometheus", "-d", "example.test"}), 0);
  ExpectExposition(h.out);
  EXPECT_NE(h.out.find("\nreachmark_run_info{domain=\"example.test\"} 1\n"), std::string::npos);
  EXPECT_NE(h.out.find("\nreachmark_check_success{domain=\"example.test\",region=\"iot\",kind=\"tcp\",host=\"broker.example.test\","
                       "port=\"8883\",proto=\"tcp\"} 0\n"),
            std::string::npos);
  EXPECT_NE(h.out.find("\nreachmark_public_ip_success{domain=\"example.test\"} 0\n"), std::string::npos);
  // Every finding code once, and nothing calm about a run where everything failed.
  EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "clock"), 1);
  size_t findings = 0;
  for (size_t at = h.out.find("\nreachmark_finding{"); at != std::string::npos; at = h.out.find("\nreachmark_finding{", at + 1))
    ++findings;
  EXPECT_EQ(findings, std::size(kFindingCodes));
  EXPECT_NE(h.out.find("\nreachmark_finding{domain=\"example.test\",code=\"all_clear\",severity=\"info\"} 0\n"),
            std::string::npos);
  EXPECT_EQ(h.err, "");
}

// --label names the site on every series of --prometheus, before the domain.
TEST(Report, PrometheusCarriesTheSitesLabels) {
  Harness h;
  ASSERT_EQ(h.Run({"--prometheus", "--label", "site=store-12", "--label", "zone=b", "-d", "example.test"}), 0);
  ExpectExposition(h.out);
  EXPECT_NE(h.out.find("\nreachmark_run_info{site=\"store-12\",zone=\"b\",domain=\"example.test\"} 1\n"),
            std::string::npos);
  const std::string site = "{site=\"store-12\",zone=\"b\",";
  for (size_t at = h.out.find("\nreachmark_"); at != std::string::npos; at = h.out.find("\nreachmark_", at + 1))
    EXPECT_EQ(h.out.compare(h.out.find_first_of("{ ", at), site.size(), site), 0)
        << h.out.substr(at + 1, h.out.find('\n', at + 1) - at - 1);
}

// --output: the same report in the file, without colours, and nothing on standard output.
TEST(Report, OutputWritesAnyReportToTheFile) {
  for (const char* report : {"text", "--json", "--prometheus"}) {
    SCOPED_TRACE(report);
    testsupport::TempDir dir;
    const std::string path = (dir.Path() / "report.out").string();
    Harness h;  // standard output a terminal, colours allowed
    std::vector<std::string> args = {"-d", "example.test", "--output", path};
    if (std::string_view(report) != "text") args.push_back(report);
    // An old file is replaced.
    ASSERT_TRUE(platform::ReplaceFileAtomically(path, "old\n"));
    ASSERT_EQ(h.Run(args), 0);
    EXPECT_EQ(h.out, "");
    EXPECT_EQ(h.err, "");
    const std::string file = testsupport::ReadFile(path);
    if (std::string_view(report) == "text") {
      EXPECT_EQ(file, kAllFailPlain);
    } else if (std::string_view(report) == "--json") {
      const auto doc = nlohmann::json::parse(file);
      EXPECT_EQ(doc["domain"], "example.test");
      EXPECT_EQ(doc["ok"], false);
    } else {
      ExpectExposition(file);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
  }
}

TEST(Report, OutputThatCannotBeWrittenIsAnErrorOfItsOwn) {
  testsupport::TempDir dir;
  const std::string path = (dir.Path() / "missing" / "reachmark.prom").string();
  Harness h;
  EXPECT_EQ(h.Run({"--prometheus", "--output", path, "-d", "example.test"}), 1);
  EXPECT_EQ(h.out, "");
  EXPECT_TRUE(h.err.starts_with("reachmark: cannot create a file beside " + path + ": ")) << h.err;
  EXPECT_TRUE(h.err.ends_with("\n"));
  EXPECT_EQ(std::count(h.err.begin(), h.err.end(), '\n'), 1);
}

// --html: the page in its own file, beside whichever report goes to standard output or --output.
TEST(Report, HtmlWritesThePageBesideAnyReport) {
  const std::vector<std::vector<std::string>> cases = {{}, {"--json"}, {"--prometheus"}, {"--output", "report.txt"},
                                                       {"--diagnose", "-j", "4"}};
  for (const auto& extra : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(extra, " ")));
    testsupport::TempDir dir;
    const std::string page = (dir.Path() / "report.html").string();
    std::vector<std::string> args = {"-d", "example.test", "--html", page};
    for (const auto& e : extra) args.push_back(e == "report.txt" ? (dir.Path() / e).string() : e);
    ASSERT_TRUE(platform::ReplaceFileAtomically(page, "old\n"));
    Harness h;
    Harness without;  // the same run without --html
    std::vector<std::string> plain = args;
    plain.erase(plain.begin() + 2, plain.begin() + 4);
    ASSERT_EQ(h.Run(args), 0);
    ASSERT_EQ(without.Run(plain), 0);
    // Standard output is what it is without --html (the times in a document or the metrics aside).
    const auto has = [&](const char* option) { return std::find(extra.begin(), extra.end(), option) != extra.end(); };
    if (has("--json")) {
      EXPECT_EQ(nlohmann::json::parse(h.out)["regions"].size(), nlohmann::json::parse(without.out)["regions"].size());
    } else if (has("--prometheus")) {
      ExpectExposition(h.out);
    } else {
      EXPECT_EQ(h.out, without.out);
    }
    EXPECT_EQ(h.err, "");
    const std::string html = testsupport::ReadFile(page);
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n")) << html.substr(0, 100);
    EXPECT_TRUE(html.ends_with("</html>\n"));
    EXPECT_NE(html.find("data-verdict=\"fails\""), std::string::npos);
    EXPECT_NE(html.find("data-check=\"iot broker.example.test 8883/TCP\" data-verdict=\"ko\""), std::string::npos);
    EXPECT_NE(html.find("<dd>Reachmark 1.3.1</dd>"), std::string::npos);
    // The page and, with --output, the report: nothing else is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), extra.size() == 2 && extra[0] == "--output" ? 2 : 1);
  }
}

TEST(Report, AnHtmlFileThatCannotBeWrittenFailsTheRunButNotTheOtherFile) {
  testsupport::TempDir dir;
  const std::string page = (dir.Path() / "missing" / "report.html").string();
  const std::string report = (dir.Path() / "report.prom").string();
  Harness h;
  EXPECT_EQ(h.Run({"--prometheus", "--output", report, "--html", page, "-d", "example.test"}), 1);
  EXPECT_EQ(h.out, "");
  EXPECT_TRUE(h.err.starts_with("reachmark: cannot create a file beside " + page + ": ")) << h.err;
  EXPECT_EQ(std::count(h.err.begin(), h.err.end(), '\n'), 1);
  ExpectExposition(testsupport::ReadFile(report));
}

// Ctrl+C: the file keeps what it had (here: it is not made at all).
TEST(Interrupt, StopLeavesTheOutputFileAsItWas) {
  for (const char* report : {"text", "--prometheus"}) {
    testsupport::TempDir dir;
    const auto path = dir.Path() / "reachmark.prom";
    Harness h;
    h.stop.request_stop();
    std::vector<std::string> args = {"-d", "example.test", "--output", path.string(), "--html",
                                     (dir.Path() / "report.html").string()};
    if (std::string_view(report) != "text") args.push_back(report);
    EXPECT_EQ(h.Run(args), 130);
    EXPECT_EQ(h.out, "");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
  }
}

}  // namespace
}  // namespace checker
