// The real reachmark against the end-to-end environment: its whole report, colours off, compared
// with the report expected for what the environment offers, and its warnings on standard error.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e_env.hpp"
#include "support/e2e_test.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"

namespace {

using testsupport::E2EEnv;
using testsupport::RegionsBody;

// ---- the certificates the environment issued ------------------------------------------------

// The four detail lines of an HTTPS test line, read from the PEM certificate with OpenSSL:
// subject common name, issuer distinguished name (most specific attribute first), not-after in
// RFC 850 form, and the authority key identifier in upper-case hex.
std::vector<std::string> CertDetails(const std::filesystem::path& pem_path) {
  std::vector<std::string> lines;
  FILE* f = std::fopen(pem_path.c_str(), "r");
  if (f == nullptr) return {"cannot open " + pem_path.string()};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return {"cannot parse " + pem_path.string()};

  char cn[256] = {0};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn)) < 0) cn[0] = '\0';
  lines.push_back(std::string("Common Name: ") + cn);

  // The test roots carry C, O and CN, none of whose values needs escaping.
  const X509_NAME* issuer = X509_get_issuer_name(cert);
  std::string dn;
  for (int i = X509_NAME_entry_count(issuer) - 1; i >= 0; --i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(issuer, i);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(e);
    if (!dn.empty()) dn += ",";
    dn += OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
    dn += "=";
    dn.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), static_cast<size_t>(ASN1_STRING_length(value)));
  }
  lines.push_back("Issuer: " + dn);

  std::tm tm{};
  char expiry[64] = {0};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1)
    std::strftime(expiry, sizeof(expiry), "%A, %d-%b-%y %H:%M:%S UTC", &tm);
  lines.push_back(std::string("Expiry: ") + expiry);

  std::string aki;
  if (const ASN1_OCTET_STRING* id = X509_get0_authority_key_id(cert)) {
    for (int i = 0; i < ASN1_STRING_length(id); ++i) {
      char hex[3];
      std::snprintf(hex, sizeof(hex), "%02X", ASN1_STRING_get0_data(id)[i]);
      aki += hex;
    }
  }
  lines.push_back("Authority Key Id: " + aki);
  X509_free(cert);
  return lines;
}

// ---- the expected report ----------------------------------------------------------------------

// One expected line: its exact text, or (for the few texts the HTTP library words) a pattern the
// whole line must match.
struct Line {
  std::string text;
  bool pattern = false;
  Line(std::string t) : text(std::move(t)) {}  // NOLINT: plain lines are the common case
  Line(const char* t) : text(t) {}             // NOLINT
  static Line Matching(std::string re) {
    Line l(std::move(re));
    l.pattern = true;
    return l;
  }
};

// `text` as a regular expression that matches only itself.
std::string RegexQuote(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The report as the program writes it without colours, built block by block.
class Report {
 public:
  explicit Report(const E2EEnv& env) : env_(env) { Add({"", "Reachmark v1.3.1", ""}); }

  Report& Add(const std::vector<Line>& lines) {
    lines_.insert(lines_.end(), lines.begin(), lines.end());
    return *this;
  }
  Report& PublicIp(const std::string& address) {
    return Add({"public ip:", address.empty() ? "[KO] error fetching" : "[OK] " + address, ""});
  }
  Report& ClockInSync() { return Add({"date:", "[OK] diff: 0s", "[INFO] Server: " + E2EEnv::NTPServer(), ""}); }
  // The five web hosts, each reached, with the details of the certificate the environment issued.
  Report& HttpsAllOk() {
    Add({"https:"});
    for (const auto& host : WebHosts()) {
      Add({"[OK] " + host + " 443/TCP"});
      for (const auto& d : CertDetails(env_.WebCertPath(host))) Add({"[INFO] " + d});
    }
    return Add({""});
  }
  Report& Iot(const std::string& verdict) {
    const std::string broker = "broker." + env_.Domain();
    return Add({"iot:", "[" + verdict + "] " + broker + " 443/TCP", "[" + verdict + "] " + broker + " 8883/TCP", ""});
  }
  const std::vector<Line>& Lines() const { return lines_; }

  std::vector<std::string> WebHosts() const {
    const std::string& d = env_.Domain();
    return {"pairing." + d, "remote2.pairing." + d, "api.platform." + d, E2EEnv::WebHostA(), E2EEnv::WebHostB()};
  }

 private:
  const E2EEnv& env_;
  std::vector<Line> lines_;
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The whole standard output against the expected report: same number of lines, each equal (or
// matching its pattern), and a line end after the last.
void ExpectReport(const std::string& out, const Report& expected) {
  const auto lines = SplitLines(out);
  const auto& want = expected.Lines();
  std::string want_text;
  for (const auto& l : want) want_text += (l.pattern ? "~ " : "") + l.text + "\n";
  SCOPED_TRACE("whole output:\n" + out + "\nexpected:\n" + want_text);
  EXPECT_TRUE(!out.empty() && out.back() == '\n');
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].pattern)
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i].text))) << "line " << i << ": " << lines[i];
    else
      EXPECT_EQ(lines[i], want[i].text) << "line " << i;
  }
}

// The messages of the engine's warning lines on standard error ("YYYY/MM/DD HH:MM:SS  warn msg").
std::vector<std::string> Warnings(const std::string& err) {
  static const std::regex kWarn(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}  warn (.*)$)");
  std::vector<std::string> out;
  for (const auto& line : SplitLines(err)) {
    std::smatch m;
    if (std::regex_match(line, m, kWarn)) out.push_back(m[1]);
  }
  return out;
}

// ---- the fixture --------------------------------------------------------------------------------

// True when a live process of this test's network namespace has `needle` in its command line
// (tests running side by side, each in namespaces of its own, run programs of the same name).
bool AnyProcessMentions(const std::string& needle) {
  std::error_code ec;
  const auto ours = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    if (std::filesystem::read_symlink(entry.path() / "ns" / "net", gone) != ours) continue;
    auto cmdline = testsupport::ReadFile(entry.path() / "cmdline");
    for (auto& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(needle) != std::string::npos && testsupport::ProcessAlive(std::stoi(name))) return true;
  }
  return false;
}

// Every scenario runs twice: one check after another (the default), and with eight checks at a
// time, which must write exactly the same report.
class ReportTest : public testsupport::E2ETest<::testing::TestWithParam<int>> {
 protected:
  // Nothing of the run outlives the test: no process of the environment or of the program, no
  // mount, no work directory.
  void TearDown() override {
    if (!env_) return;
    const std::string work = env_->WorkDir().string();
    env_.reset();
    EXPECT_FALSE(AnyProcessMentions(work));
    EXPECT_FALSE(AnyProcessMentions(E2EEnv::ReachmarkPath().string()));
    EXPECT_EQ(testsupport::ReadFile("/proc/self/mountinfo").find(work), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(work));
  }

  static int Jobs() { return GetParam(); }
  // The program's arguments with this run's --jobs in front.
  static std::vector<std::string> WithJobs(std::vector<std::string> args) {
    if (Jobs() > 1) args.insert(args.begin(), {"-j", std::to_string(Jobs())});
    return args;
  }
  // The label a tunnel's log lines carry when several checks run at once.
  static std::string LogPrefix(const std::string& label) { return Jobs() > 1 ? label + ": " : ""; }

  testsupport::CommandResult Run(const std::vector<std::string>& args, const std::vector<std::string>& wrapper = {}) {
    auto run = env_->RunReachmark(WithJobs(args), wrapper);
    EXPECT_TRUE(run) << run.error().Text();
    if (!run) return {};
    EXPECT_EQ(run->exit_status, 0) << run->error_output;
    return *run;
  }
};

TEST_P(ReportTest, EverythingReachableGivesAnAllGreenReport) {
  auto run = Run({"-d", env_->Domain()});
  Report want(*env_);
  want.PublicIp("203.0.113.7").ClockInSync().HttpsAllOk().Iot("OK");
  want.Add({"vpn eu:", "[OK] " + vpn_ + " 1194/UDP", "[OK] " + vpn_ + " 443/TCP", ""});
  ExpectReport(run.output, want);
  EXPECT_EQ(Warnings(run.error_output), std::vector<std::string>{}) << run.error_output;
  const auto requests = env_->CloudRequests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(),
                       "app." + env_->Domain() + " GET /svc/vpn2/api/v1/regions?details=true"),
            1);
}

TEST_P(ReportTest, BypassingRegionsAsksNoRegionsAndTestsOnlyTheFixedHosts) {
  auto run = Run({"-b", "-d", env_->Domain()});
  Report want(*env_);
  want.PublicIp("203.0.113.7").ClockInSync().HttpsAllOk().Iot("OK");
  ExpectReport(run.output, want);
  EXPECT_EQ(run.error_output, "");
  for (const auto& request : env_->CloudRequests()) EXPECT_EQ(request.find("/regions"), std::string::npos) << request;
  // The domain joined to -d by "=" is the same domain.
  auto joined = Run({"-d=" + env_->Domain(), "-b"});
  EXPECT_EQ(joined.output, run.output);
  EXPECT_EQ(joined.error_output, "");
}

// A regions service answering an error status: the one regions error line, with or without -v,
// then the fixed regions only.
TEST_P(ReportTest, FailingRegionsServiceLeavesTheFixedRegions) {
  struct Case {
    int status;
    std::string body;
    bool verbose;
    std::string error;
  };
  const std::vector<Case> cases = {
      {500, "", false, "http status code not valid: 500 Internal Server Error"},
      {500, "", true, "http status code not valid: 500 Internal Server Error"},
      {404, "not here", false, "http status code not valid: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.verbose ? "-v" : "no -v"));
    env_->SetRegionsAnswer(c.status, c.body);
    std::vector<std::string> args = {"-d", env_->Domain()};
    if (c.verbose) args.insert(args.begin(), "-v");
    auto run = Run(args);
    Report want(*env_);
    want.Add({"cannot fetch regions, error: " + c.error, ""});
    want.PublicIp("203.0.113.7").ClockInSync().HttpsAllOk().Iot("OK");
    ExpectReport(run.output, want);
    EXPECT_EQ(run.error_output, "");
  }
}

// An address body that is empty once its quotes are gone is "not fetched", with no error text
// even with -v.
TEST_P(ReportTest, EmptyAddressBodyIsReportedAsNotFetched) {
  for (const std::string body : {"", "\"\""}) {
    SCOPED_TRACE("body " + body);
    env_->SetPublicIpAnswer(200, body);
    auto run = Run({"-v", "-b", "-d", env_->Domain()});
    Report want(*env_);
    want.PublicIp("").ClockInSync().HttpsAllOk().Iot("OK");
    ExpectReport(run.output, want);
  }
}

// With failures, -v writes each error text on the line above its red line; without -v only the
// lines are written.
TEST_P(ReportTest, VerboseShowsEachFailureAboveItsLine) {
  const std::string nowhere = "vpn-us." + env_->Domain();  // a name the environment does not know
  env_->SetPublicIpAnswer(500, "");
  env_->SetRegionsAnswer(200, RegionsBody({{"eu", vpn_, 1194, vpn_, 443}, {"us", nowhere, 1194, vpn_, 444}}));
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "no -v");
    std::vector<std::string> args = {"-d", env_->Domain()};
    if (verbose) args.insert(args.begin(), "-v");
    auto run = Run(args);

    Report want(*env_);
    if (verbose) want.Add({"http status code not valid: 500 Internal Server Error"});
    want.PublicIp("").ClockInSync().HttpsAllOk().Iot("OK");
    want.Add({"vpn eu:", "[OK] " + vpn_ + " 1194/UDP", "[OK] " + vpn_ + " 443/TCP", "", "vpn us:"});
    if (verbose) want.Add({"dial udp " + nowhere + ":1194: lookup " + nowhere + ": Host not found (authoritative)"});
    want.Add({"[KO] " + nowhere + " 1194/UDP"});
    if (verbose) want.Add({"dial tcp " + vpn_ + ":444: Connection refused"});
    want.Add({"[KO] " + vpn_ + " 444/TCP", ""});
    ExpectReport(run.output, want);
  }
}

// The UDP endpoint dead, the TCP endpoint alive: nothing listens on the UDP port, so the host
// refuses every hard reset and the UDP test fails with that refusal once the second resend is
// due, well before the probe's deadline; the engine warns about it on standard error in one line,
// and the TCP test still passes. (The Windows program, under Wine, words it the same way.)
TEST_P(ReportTest, DeadUdpEndpointFailsWhileTcpEndpointPasses) {
  ASSERT_TRUE(env_->StopOpenVPN("eu", "udp"));
  auto run = Run({"-v", "-d", env_->Domain()});
  const std::string refused = R"(openvpn handshake error: read udp [0-9.]+:[0-9]+->[0-9.]+:1194: Connection refused)";
  Report want(*env_);
  want.PublicIp("203.0.113.7").ClockInSync().HttpsAllOk().Iot("OK");
  want.Add({"vpn eu:", Line::Matching(refused), "[KO] " + vpn_ + " 1194/UDP", "[OK] " + vpn_ + " 443/TCP", ""});
  ExpectReport(run.output, want);
  const auto warnings = Warnings(run.error_output);
  ASSERT_EQ(warnings.size(), 1u) << run.error_output;
  EXPECT_TRUE(std::regex_match(warnings[0], std::regex(RegexQuote(LogPrefix("vpn eu " + vpn_ + " 1194/UDP")) + refused)))
      << warnings[0];
  EXPECT_EQ(SplitLines(run.error_output).size(), 1u) << "nothing but the warning: " << run.error_output;
}

// No network at all (a network namespace of its own, without even loopback up): names still
// resolve from the hosts file, but every connection fails, each error above its red line.
TEST_P(ReportTest, NoNetworkAtAllFailsEveryCheck) {
  auto run = Run({"-v", "-d", env_->Domain()}, E2EEnv::NoNetworkWrapper());
  const std::string app = "app." + env_->Domain();
  // libcurl's words, with the time the attempt took.
  auto curl_failed = [&](const std::string& prefix, const std::string& path) {
    return Line::Matching(RegexQuote(prefix + "Get \"https://" + app + path + "\": Failed to connect to " + app +
                                     " port 443 after ") +
                          R"(\d+)" + RegexQuote(" ms: Couldn't connect to server"));
  };
  auto dial = [](const std::string& host, int port) {
    return fmt::format("dial tcp4 {}:{}: connect: Network is unreachable", host, port);
  };
  Report want(*env_);
  want.Add({curl_failed("cannot fetch regions, error: ", "/svc/vpn2/api/v1/regions?details=true"), "",
            curl_failed("", "/svc/core/api/v1/organizations/myIp")});
  want.PublicIp("").Add({"date:", "ntp: dial udp " + E2EEnv::NTPServer() + ":123: Network is unreachable",
                         "[KO] error fetching", "", "https:"});
  for (const auto& host : want.WebHosts()) want.Add({dial(host, 443), "[KO] " + host + " 443/TCP"});
  const std::string broker = "broker." + env_->Domain();
  want.Add({"", "iot:", dial(broker, 443), "[KO] " + broker + " 443/TCP", dial(broker, 8883),
            "[KO] " + broker + " 8883/TCP", ""});
  ExpectReport(run.output, want);
  EXPECT_EQ(run.error_output, "");
}

// What a Windows program wrote to Wine's console, from what the console made of it on the
// terminal. Wine's console does not interpret escape sequences: it shows each byte the program
// wrote, ESC included, as a character of its own between "hide cursor" and "show cursor", and
// a run of blanks as "erase to the end of the line, move right n". Undone, that gives back the
// program's bytes.
std::string WineConsoleBytes(const std::string& screen) {
  std::string out = std::regex_replace(screen, std::regex("\x1b\\[\\?25[lh]"), "");
  std::string spaced;
  std::smatch m;
  static const std::regex kBlanks("\x1b\\[K\x1b\\[([0-9]+)C");
  while (std::regex_search(out, m, kBlanks)) {
    spaced += m.prefix().str() + std::string(std::stoul(m[1].str()), ' ');
    out = m.suffix().str();
  }
  return std::regex_replace(spaced + out, std::regex("\r+\n"), "\n");
}

// On a terminal the report is coloured: green verdicts, cyan headers, magenta INFO. With several
// checks at a time a terminal's standard error also shows a progress line, erased before every
// report line, so that the screen ends up holding the report alone. (The other scenarios read
// standard error through a pipe: there, with -j 8 as well, it receives no progress bytes.) (A Windows
// program runs on Wine's console there, whose screen is read back into the program's bytes.)
TEST_P(ReportTest, ReportOnATerminalIsColoured) {
  // A wide terminal, so that no console wraps a line.
  std::string command = "stty cols 500; ";
  for (const auto& part : E2EEnv::ReachmarkCommand()) command += "'" + part + "' ";
  for (const auto& arg : WithJobs({"-b", "-d", env_->Domain()})) command += arg + " ";
  // Wine's console shows escape sequences as text: there the progress line goes elsewhere.
  if (E2EEnv::WindowsProgram()) command += "2>/dev/null";
  auto run = testsupport::RunCommand({"env", "-u", "NO_COLOR", "TERM=xterm", "script", "-qefc", command, "/dev/null"});
  ASSERT_TRUE(run) << run.error().Text();
  std::string out = E2EEnv::WindowsProgram() ? WineConsoleBytes(run->output) : testsupport::TerminalScreen(run->output);
  if (Jobs() > 1 && !E2EEnv::WindowsProgram()) {
    EXPECT_TRUE(std::regex_search(run->output, std::regex("\r\x1b\\[K[0-9]+/[0-9]+"))) << "no progress line drawn";
  }

  auto paint = [](int code, const std::string& word) { return fmt::format("\x1b[{}m{}\x1b[0m", code, word); };
  Report plain(*env_);
  plain.PublicIp("203.0.113.7").ClockInSync().HttpsAllOk().Iot("OK");
  std::string want;
  for (const auto& line : plain.Lines()) {
    std::string l = line.text;
    if (l.starts_with("[OK]")) l = "[" + paint(32, "OK") + "]" + l.substr(4);
    else if (l.starts_with("[INFO]")) l = "[" + paint(35, "INFO") + "]" + l.substr(6);
    else if (l.ends_with(":")) l = paint(36, l);  // the block headers
    want += l + "\n";
  }
  EXPECT_EQ(out, want);
}

INSTANTIATE_TEST_SUITE_P(Jobs, ReportTest, ::testing::Values(1, 8),
                         [](const ::testing::TestParamInfo<int>& info) { return fmt::format("J{}", info.param); });

}  // namespace
