#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "checker/run/runner.hpp"

namespace checker {
namespace {

using namespace std::chrono_literals;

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
  std::map<std::string, std::string> vars;
  bool terminal = true;
  std::vector<std::string> calls;
  Checks checks;

  Harness() {
    checks.getRegions = [this](const Options& o) -> base::Result<std::vector<RegionEntry>> {
      calls.push_back("regions " + o.Domain);
      return base::Error::New("regions unavailable");
    };
    checks.getPublicIp = [this](const Options& o) -> base::Result<std::string> {
      calls.push_back("publicip " + o.Domain);
      return base::Error::New("address unavailable");
    };
    checks.queryClock = [this]() -> base::Result<std::chrono::nanoseconds> {
      calls.push_back("clock");
      return base::Error::New("clock unavailable");
    };
    checks.checkTCP = [this](const std::string& host, std::int64_t port) {
      calls.push_back("tcp " + host + " " + std::to_string(port));
      return CheckResult::Failure(base::Error::New("tcp refused " + host));
    };
    checks.checkHTTPS = [this](const std::string& host, std::int64_t port) {
      calls.push_back("https " + host + " " + std::to_string(port));
      return CheckResult::Failure(base::Error::New("tls refused " + host));
    };
    checks.checkOpenVPN = [this](const std::string& host, std::int64_t port, const std::string& proto,
                                 const ProbeHooks&) {
      calls.push_back("openvpn " + host + " " + std::to_string(port) + " " + proto);
      return CheckResult::Failure(base::Error::New("vpn refused " + host));
    };
  }

  Runner MakeRunner() {
    Environment env{[this](const char* name) -> const char* {
                      auto it = vars.find(name);
                      return it == vars.end() ? nullptr : it->second.c_str();
                    },
                    terminal};
    return Runner([this](std::string_view s) { out += s; writes.emplace_back(s); }, env, checks,
                  Constants{"ntp.test", "web-a.test", "web-b.test"});
  }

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
    Harness h;
    h.vars = cases[i].vars;
    h.terminal = cases[i].terminal;
    EXPECT_EQ(h.Run(cases[i].args), 0);
    EXPECT_EQ(h.out, cases[i].expected) << "case " << i;
  }
}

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
       "  --help, -h             display this help and exit\n"},
      {{},
       -1,
       "\nReachmark v1.3.1\n\n" + usage + "error: --domain is required\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.Run(c.args), c.status);
    EXPECT_EQ(h.out, c.expected);
    EXPECT_TRUE(h.calls.empty());
  }
}

TEST(Report, SuccessfulRunWithFetchedRegionsAndDetails) {
  Harness h;
  h.checks.getRegions = [](const Options&) -> base::Result<std::vector<RegionEntry>> {
    return std::vector<RegionEntry>{{{"f.eu.test", 443}, "eu", {"p.eu.test", 1194}}, {{"", 0}, "", {"p.x.test", 1195}}};
  };
  h.checks.getPublicIp = [](const Options&) -> base::Result<std::string> { return std::string("203.0.113.7"); };
  h.checks.queryClock = []() -> base::Result<std::chrono::nanoseconds> { return std::chrono::nanoseconds(1'500'000'000); };
  h.checks.checkHTTPS = [](const std::string& host, std::int64_t) {
    if (host == "web-a.test") return CheckResult::Failure(base::Error::New("tls: bad"));
    return CheckResult::Success(std::vector<std::string>{"Common Name: " + host, "Issuer: CN=Root", "Expiry: E", "Authority Key Id: AB"});
  };
  h.checks.checkTCP = [](const std::string&, std::int64_t port) {
    return port == 443 ? CheckResult::Success() : CheckResult::Failure(base::Error::New("refused"));
  };
  h.checks.checkOpenVPN = [&](const std::string& host, std::int64_t port, const std::string& proto,
                              const ProbeHooks&) {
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
  for (const auto& c : h.calls)
    if (c.starts_with("openvpn")) vpnCalls.push_back(c);
  EXPECT_EQ(vpnCalls, (std::vector<std::string>{"openvpn p.eu.test 1194 udp", "openvpn f.eu.test 443 tcp",
                                                "openvpn p.x.test 1195 udp", "openvpn  0 tcp"}));
}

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
  EXPECT_NE(empty.out.find(CYAN("iot:") "\n"), std::string::npos);
}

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
    const std::string block = CYAN("date:") "\n" + c.line + "\n[" MAGENTA("INFO") "] Server: ntp.test\n\n";
    EXPECT_NE(h.out.find(block), std::string::npos) << c.offsetNs << "\n" << h.out;
  }
}

TEST(Report, PublicAddressEmptyAfterTrimmingIsNotFetchedWithoutErrorText) {
  Harness h;
  h.vars["NO_COLOR"] = "yes";
  h.checks.getPublicIp = [](const Options&) -> base::Result<std::string> { return std::string(); };
  ASSERT_EQ(h.Run({"-d", "example.test", "-b", "-v"}), 0);
  EXPECT_NE(h.out.find("\n\npublic ip:\n[KO] error fetching\n\ndate:\n"), std::string::npos) << h.out;
}

TEST(Report, RegionHeaderTrimsBlanksAtBothEndsOnly) {
  struct Case {
    std::string subname, name, header;
  };
  const std::vector<Case> cases = {
      {"", "https", "https:"}, {"vpn", "eu", "vpn eu:"},     {"vpn", "", "vpn :"},
      {"vpn", " eu ", "vpn  eu :"}, {"", "", ":"},          {"", "  x", "x:"},
      {" vpn", "eu", "vpn eu:"},    {"", "\teu", "\teu:"},
  };
  for (const auto& c : cases) EXPECT_EQ(RegionHeader(Region{c.name, c.subname, {}}), c.header) << c.name;
}

TEST(Report, UnsupportedTypeFailsWithoutCallAndNamesTheProto) {
  Harness h;
  const std::vector<ConnectivityTest> tests = {{"h.test", "sctp", 9, "quic"}, {"h.test", "tcp", 10, "TCP"}};
  std::vector<ProbeOutcome> outcomes;
  for (const auto& t : tests) outcomes.push_back(DispatchTest(h.checks, t, ProbeHooks{}));
  EXPECT_TRUE(h.calls.empty());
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
  const std::string out =
      TestPart(bad, CheckResult{false, std::vector<std::string>{"x"}, base::Error::New("no")}, Palette(false), false) +
      TestPart(good, CheckResult::Success(std::vector<std::string>{"a", "b", "c", "d"}), Palette(false), false);
  EXPECT_EQ(out, "[KO] bad.test 443/TCP\n[OK] good.test 443/TCP\n[INFO] a\n[INFO] b\n[INFO] c\n[INFO] d\n");
}

}  // namespace
}  // namespace checker
