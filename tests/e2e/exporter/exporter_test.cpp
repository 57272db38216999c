// The exporter in the lab, scraped by a real Prometheus server (Debian's prometheus, its own data
// folder): a lab fault shows in Prometheus' answers and goes away with the fault; the Windows
// program's exporter serves the same Prometheus beside the Linux one; and a run of bad requests
// (oversized, slow, wrong methods, junk bytes) leaves the exporter serving, its memory flat.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_env.hpp"
#include "support/loopback_http.hpp"
#include "support/process.hpp"
#include "support/prometheus_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::ChildProcess;
using testsupport::E2EEnv;

constexpr int kPrometheusPort = 9090;

// ---- a client of raw bytes (support/loopback_http.hpp) ----------------------------------------

using Answer = testsupport::HttpAnswer;
using testsupport::Exchange;
using testsupport::Get;
using testsupport::ReadToEnd;
using testsupport::SendAll;
int Connect(int port) { return testsupport::ConnectLoopback(port); }

using testsupport::Eventually;
using testsupport::Show;

// ---- Prometheus --------------------------------------------------------------------------------

// A Prometheus server of this test scraping `targets` every second, with a data folder of its own.
class Prometheus : public testsupport::PrometheusServer {
 public:
  explicit Prometheus(const std::vector<int>& targetPorts) : PrometheusServer(Config(targetPorts), kPrometheusPort) {}

 private:
  static std::string Config(const std::vector<int>& targetPorts) {
    std::string targets;
    for (const int port : targetPorts) targets += fmt::format("{}'127.0.0.1:{}'", targets.empty() ? "" : ", ", port);
    return fmt::format(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
        "scrape_configs:\n  - job_name: reachmark\n    static_configs:\n      - targets: [{}]\n",
        targets);
  }
};

// ---- the exporter ------------------------------------------------------------------------------

struct Exporter {
  ChildProcess process;
  std::filesystem::path log;
};

std::unique_ptr<Exporter> StartExporter(const E2EEnv& env, const std::vector<std::string>& command, int port,
                                        const std::string& every, const std::vector<std::string>& extra = {}) {
  auto e = std::make_unique<Exporter>();
  e->log = env.WorkDir() / fmt::format("exporter-{}.log", port);
  std::vector<std::string> argv = command;
  for (const std::string& a : {std::string("--listen"), fmt::format("127.0.0.1:{}", port), std::string("--every"), every,
                               std::string("-j"), std::string("8"), std::string("-d"), env.Domain()})
    argv.push_back(a);
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto p = ChildProcess::Spawn(argv, e->log);
  EXPECT_TRUE(p) << p.error().Text();
  if (!p) return nullptr;
  e->process = std::move(*p);
  return e;
}

const std::string kUdpBlocked = "reachmark_finding{code=\"udp_blocked\"}";
const std::string kUdpCheck = "reachmark_check_success{kind=\"openvpn\",proto=\"udp\"}";
const std::string kAllClear = "reachmark_finding{code=\"all_clear\"}";

// UDP to the OpenVPN port dropped: Prometheus sees udp_blocked and the UDP check failing; with the
// rule gone, the next run's series turn.
void SeeUdpBlockedAndLifted(Prometheus& prometheus, size_t targets) {
  ASSERT_TRUE(prometheus.Ready()) << prometheus.Log();
  const bool blocked = Eventually(
      [&] { return prometheus.Holds(kUdpBlocked, 1, targets) && prometheus.Holds(kUdpCheck, 0, targets); }, 180s);
  std::printf("[ blocked ] %s\n%s%s\n%s", kUdpBlocked.c_str(), Show(prometheus.Query(kUdpBlocked)).c_str(),
              kUdpCheck.c_str(), Show(prometheus.Query(kUdpCheck)).c_str());
  ASSERT_TRUE(blocked) << Show(prometheus.Query(kUdpBlocked)) << Show(prometheus.Query(kUdpCheck))
                       << Show(prometheus.Query("up"));
  EXPECT_TRUE(prometheus.Holds("up", 1, targets)) << Show(prometheus.Query("up"));
  EXPECT_TRUE(prometheus.Holds(kAllClear, 0, targets));

  // Lift the fault: the lab's rules go.
  auto lifted = testsupport::RunCommandOk({"nft", "flush", "chain", "inet", "reachmark_lab", "input"});
  ASSERT_TRUE(lifted) << lifted.error().Text();
  const bool turned = Eventually(
      [&] { return prometheus.Holds(kUdpBlocked, 0, targets) && prometheus.Holds(kUdpCheck, 1, targets); }, 180s);
  std::printf("[ lifted ] %s\n%s%s\n%s%s\n%s", kUdpBlocked.c_str(), Show(prometheus.Query(kUdpBlocked)).c_str(),
              kUdpCheck.c_str(), Show(prometheus.Query(kUdpCheck)).c_str(), kAllClear.c_str(),
              Show(prometheus.Query(kAllClear)).c_str());
  ASSERT_TRUE(turned) << Show(prometheus.Query(kUdpBlocked)) << Show(prometheus.Query(kUdpCheck));
  EXPECT_TRUE(prometheus.Holds(kAllClear, 1, targets)) << Show(prometheus.Query(kAllClear));
  const auto runs = prometheus.Query("reachmark_runs_total");
  EXPECT_EQ(runs.size(), targets);
  for (const auto& [labels, v] : runs) EXPECT_GE(v, 2) << labels;
  EXPECT_TRUE(prometheus.Holds("reachmark_run_failures_total", 0, targets));
  std::printf("[ runs ] reachmark_runs_total\n%s", Show(runs).c_str());
}

std::unique_ptr<E2EEnv> UdpDroppedLab() {
  testsupport::E2EEnvOptions options;
  options.lab = {"E2E_LAB_NFT=udp dport 1194 drop"};
  auto env = E2EEnv::Up(options);
  EXPECT_TRUE(env) << env.error().Text();
  return env ? std::move(*env) : nullptr;
}

TEST(ExporterUnderPrometheus, SeesUdpBlockedAndItsLifting) {
  if (E2EEnv::WindowsProgram()) GTEST_SKIP() << "the Windows program has its own case";
  auto env = UdpDroppedLab();
  ASSERT_TRUE(env);
  auto exporter = StartExporter(*env, E2EEnv::ReachmarkCommand(), 9115, "2s");
  ASSERT_TRUE(exporter);
  Prometheus prometheus({9115});
  SeeUdpBlockedAndLifted(prometheus, 1);
  // SIGTERM, as a service manager stops it: a clean end, status 0.
  EXPECT_EQ(exporter->process.Stop(), 0) << testsupport::ReadFile(exporter->log);
}

// The Windows program's exporter (under Wine) and the Linux one, scraped by one Prometheus.
TEST(ExporterUnderPrometheus, WindowsProgramServesTheSamePrometheus) {
  if (!E2EEnv::WindowsProgram()) GTEST_SKIP() << "REACHMARK_E2E_PROGRAM names no Windows program";
  auto env = UdpDroppedLab();
  ASSERT_TRUE(env);
  auto windows = StartExporter(*env, E2EEnv::ReachmarkCommand(), 9116, "2s");
  auto linux = StartExporter(*env, {E2EEnv::LinuxReachmarkPath().string()}, 9115, "2s");
  ASSERT_TRUE(windows && linux);
  Prometheus prometheus({9115, 9116});
  SeeUdpBlockedAndLifted(prometheus, 2);
  // The two expositions carry the same families.
  const auto families = prometheus.Query("count by (__name__) ({job=\"reachmark\",__name__=~\"reachmark_.*\"})");
  EXPECT_FALSE(families.empty());
  for (const auto& [labels, count] : families) EXPECT_EQ(static_cast<int>(count) % 2, 0) << labels;
  std::printf("[ windows log ]\n%s", testsupport::ReadFile(windows->log).c_str());
}

// ---- TLS and basic auth ------------------------------------------------------------------------

// The exporter with a web config (a certificate made here, a user whose bcrypt hash another
// implementation wrote: glibc's libxcrypt through Python's crypt module), scraped by Prometheus
// over TLS with the user's password; refused without the password, with a wrong one, and
// without TLS. The Windows program (under Wine) the same.
TEST(ExporterUnderPrometheus, ScrapedOverTlsWithBasicAuthAndRefusedWithout) {
  auto env = E2EEnv::Up();
  ASSERT_TRUE(env) << env.error().Text();
  testsupport::TempDir dir("reachmark-webconfig-");
  const std::string cert = (dir.Path() / "exporter.crt").string(), key = (dir.Path() / "exporter.key").string();
  auto made = testsupport::RunCommandOk({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-subj",
                                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2"});
  ASSERT_TRUE(made) << made.error().Text();
  const std::string password = "s3cret pass:word";
  auto hash = testsupport::RunCommandOk(
      {"python3", "-W", "ignore", "-c",
       "import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))",
       password});
  ASSERT_TRUE(hash) << hash.error().Text();
  std::string bcrypt = *hash;
  while (!bcrypt.empty() && bcrypt.back() == '\n') bcrypt.pop_back();
  ASSERT_TRUE(bcrypt.starts_with("$2b$10$")) << bcrypt;
  const auto web = dir.Path() / "web.yml";
  std::ofstream(web) << "tls_server_config:\n  cert_file: exporter.crt\n  key_file: exporter.key\n"
                     << "basic_auth_users:\n  prometheus: " << bcrypt << "\n";

  constexpr int kPort = 9115;
  // A Windows program reads the folder through Wine's drive of the root.
  const std::string webArg = E2EEnv::WindowsProgram() ? "Z:" + web.string() : web.string();
  auto exporter = StartExporter(**env, E2EEnv::ReachmarkCommand(), kPort, "2s", {"--web-config", webArg});
  ASSERT_TRUE(exporter);
  const auto job = [&](const std::string& name, const std::string& scheme, const std::string& auth) {
    return fmt::format("  - job_name: {}\n    scheme: {}\n    tls_config:\n      ca_file: {}\n{}"
                       "    static_configs:\n      - targets: ['127.0.0.1:{}']\n",
                       name, scheme, cert, auth, kPort);
  };
  const std::string right = "    basic_auth:\n      username: prometheus\n      password_file: password\n";
  const std::string wrong = "    basic_auth:\n      username: prometheus\n      password: not it\n";
  testsupport::PrometheusServer prometheus(
      "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\nscrape_configs:\n" +
          job("tls_auth", "https", right) + job("tls_no_auth", "https", "") + job("tls_wrong_password", "https", wrong) +
          job("plain_auth", "http", right),
      kPrometheusPort, {{"password", password}});
  ASSERT_TRUE(prometheus.Ready()) << prometheus.Log();
  const bool scraped = Eventually(
      [&] {
        return prometheus.Holds("up{job=\"tls_auth\"}", 1, 1) &&
               !prometheus.Query("reachmark_run_info{job=\"tls_auth\"}").empty() &&
               prometheus.Holds("up{job=\"tls_no_auth\"}", 0, 1) && prometheus.Holds("up{job=\"tls_wrong_password\"}", 0, 1) &&
               prometheus.Holds("up{job=\"plain_auth\"}", 0, 1);
      },
      120s);
  for (const char* name : {"tls_auth", "tls_no_auth", "tls_wrong_password", "plain_auth"})
    std::printf("[ %s ] up %s", name, Show(prometheus.Query(fmt::format("up{{job=\"{}\"}}", name))).c_str());
  ASSERT_TRUE(scraped) << prometheus.Log() << testsupport::ReadFile(exporter->log);
  std::printf("[ tls_auth ] reachmark_run_info\n%s", Show(prometheus.Query("reachmark_run_info{job=\"tls_auth\"}")).c_str());
  // Why the others failed, as Prometheus says it.
  auto targets = testsupport::RunCommand({"curl", "-sS", fmt::format("http://127.0.0.1:{}/api/v1/targets", kPrometheusPort)});
  ASSERT_TRUE(targets);
  const Json doc = Json::parse(targets->output, nullptr, false);
  std::map<std::string, std::string> lastError;
  for (const auto& t : doc["data"]["activeTargets"])
    lastError[t["labels"]["job"].get<std::string>()] = t["lastError"].get<std::string>();
  for (const auto& [name, error] : lastError) std::printf("[ %s ] lastError: \"%s\"\n", name.c_str(), error.c_str());
  EXPECT_EQ(lastError["tls_auth"], "");
  EXPECT_NE(lastError["tls_no_auth"].find("401"), std::string::npos) << lastError["tls_no_auth"];
  EXPECT_NE(lastError["tls_wrong_password"].find("401"), std::string::npos) << lastError["tls_wrong_password"];
  EXPECT_NE(lastError["plain_auth"], "");

  // curl as a person would: the report over TLS with the password; nothing without.
  auto report = testsupport::RunCommand({"curl", "-sS", "--cacert", cert, "-u", "prometheus:" + password,
                                         fmt::format("https://127.0.0.1:{}/report.json", kPort)});
  ASSERT_TRUE(report);
  EXPECT_NE(report->output.find("\"public_ip\""), std::string::npos) << report->output;
  auto refused = testsupport::RunCommand({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", cert,
                                          fmt::format("https://127.0.0.1:{}/report.json", kPort)});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->output, "401");
  // The password is nowhere in what the exporter wrote.
  const std::string log = testsupport::ReadFile(exporter->log);
  EXPECT_EQ(log.find(password), std::string::npos) << log;
  EXPECT_NE(log.find("serving https://127.0.0.1:9115/metrics (basic auth)"), std::string::npos) << log;
  // SIGTERM, as a service manager stops it (Wine does not hand a signal to a Windows program).
  const int status = exporter->process.Stop();
  if (!E2EEnv::WindowsProgram()) {
    EXPECT_EQ(status, 0);
  }
}

// ---- bad requests ------------------------------------------------------------------------------

std::uint64_t ResidentBytes(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

bool Status(const Answer& a, int status) { return a.bytes.starts_with(fmt::format("HTTP/1.1 {} ", status)); }

// One of each kind of bad request; each is answered with an error or dropped, never served.
void BadRound(int port, std::mt19937& random) {
  // Oversized: a header of a mebibyte, thousands of headers, a long target.
  for (const std::string& request :
       {"GET /metrics HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
        [] {
          std::string r = "GET /metrics HTTP/1.1\r\n";
          for (int i = 0; i < 5000; ++i) r += fmt::format("X-H{}: {}\r\n", i, std::string(40, 'b'));
          return r + "\r\n";
        }(),
        "GET /" + std::string(100'000, 'c') + " HTTP/1.1\r\n\r\n"}) {
    const Answer a = Exchange(port, request);
    EXPECT_TRUE(a.closed);
    EXPECT_FALSE(Status(a, 200)) << a.bytes.substr(0, 200);
  }
  // Wrong methods, with and without a body: 405 and what is allowed.
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    const Answer a = Exchange(port, fmt::format("{} /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nx=1&y", method));
    EXPECT_TRUE(Status(a, 405)) << method << ": " << a.bytes;
    EXPECT_NE(a.bytes.find("Allow: GET, HEAD\r\n"), std::string::npos) << a.bytes;
  }
  // A huge announced body: refused without being read.
  const Answer huge = Exchange(port, "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n");
  EXPECT_TRUE(Status(huge, 405)) << huge.bytes;
  // Junk: random bytes, an unknown method, a request line without a version, NUL bytes.
  std::string junk(4096, '\0');
  for (char& c : junk) c = static_cast<char>(random());
  for (const std::string& request :
       {junk, std::string("BREW /metrics HTTP/1.1\r\n\r\n"), std::string("GET /metrics\r\n\r\n"),
        std::string("\0\0\0\0GET / HTTP/1.1\r\n\r\n", 24), std::string("\r\n\r\n\r\n")}) {
    const Answer a = Exchange(port, request);
    EXPECT_TRUE(a.closed);
    EXPECT_FALSE(Status(a, 200)) << a.bytes.substr(0, 200);
  }
}

TEST(ExporterBadRequests, KeepsServingWithFlatMemory) {
  if (E2EEnv::WindowsProgram()) GTEST_SKIP() << "reads the Linux program's memory from /proc";
  auto env = E2EEnv::Up();
  ASSERT_TRUE(env) << env.error().Text();
  constexpr int kPort = 9115;
  // One run, then none for an hour: what moves the memory is the requests.
  auto exporter = StartExporter(**env, {E2EEnv::ReachmarkPath().string()}, kPort, "1h");
  ASSERT_TRUE(exporter);
  ASSERT_TRUE(Eventually([] { return Get(kPort, "/metrics").find("\nreachmark_runs_total 1\n") != std::string::npos; },
                         120s))
      << testsupport::ReadFile(exporter->log);
  const pid_t pid = exporter->process.Pid();

  std::mt19937 random(27);
  for (int i = 0; i < 5; ++i) BadRound(kPort, random);  // warm-up: the server's threads and buffers
  const std::uint64_t before = ResidentBytes(pid);

  // Slow clients: half a request, then nothing. Each holds a thread until dropped; meanwhile
  // the others serve.
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    const int fd = Connect(kPort);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    slow.push_back(fd);
  }
  const auto slowSince = std::chrono::steady_clock::now();
  EXPECT_NE(Get(kPort, "/metrics").find("HTTP/1.1 200 OK"), std::string::npos);
  for (const int fd : slow) {
    const Answer a = ReadToEnd(fd, 60s);
    EXPECT_TRUE(a.closed) << "a slow client was not dropped";
    EXPECT_FALSE(Status(a, 200)) << a.bytes;
    close(fd);
  }
  const auto slowFor = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - slowSince);

  for (int i = 0; i < 50; ++i) {
    BadRound(kPort, random);
    ASSERT_NE(Get(kPort, "/metrics").find("HTTP/1.1 200 OK"), std::string::npos) << "round " << i;
  }
  const std::uint64_t after = ResidentBytes(pid);
  std::printf("[ memory ] resident %.1f MB after the warm-up, %.1f MB after 50 rounds (%zu bad requests); slow "
              "clients dropped after %llds\n",
              static_cast<double>(before) / 1e6, static_cast<double>(after) / 1e6, size_t{50 * 14},
              static_cast<long long>(slowFor.count()));
  EXPECT_TRUE(exporter->process.Running());
  EXPECT_LT(after, before + 8'000'000) << "before " << before << " after " << after;
  const std::string page = Get(kPort, "/");
  EXPECT_NE(page.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_EQ(exporter->process.Stop(), 0);
}

}  // namespace
