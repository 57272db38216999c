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

// Polls `condition` every 250 ms until it holds or `bound` passed.
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(250ms);  // the poll interval
  }
  return true;
}

// ---- Prometheus --------------------------------------------------------------------------------

// A Prometheus server of this test scraping `targets` every second, with a data folder of its own.
class Prometheus {
 public:
  explicit Prometheus(const std::vector<int>& targetPorts) : dir_("reachmark-prometheus-") {
    std::string targets;
    for (const int port : targetPorts) targets += fmt::format("{}'127.0.0.1:{}'", targets.empty() ? "" : ", ", port);
    std::ofstream(dir_.Path() / "prometheus.yml") << fmt::format(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
        "scrape_configs:\n  - job_name: reachmark\n    static_configs:\n      - targets: [{}]\n",
        targets);
    auto p = ChildProcess::Spawn({"prometheus", "--config.file=" + (dir_.Path() / "prometheus.yml").string(),
                                  "--storage.tsdb.path=" + (dir_.Path() / "data").string(),
                                  fmt::format("--web.listen-address=127.0.0.1:{}", kPrometheusPort)},
                                 dir_.Path() / "prometheus.log");
    EXPECT_TRUE(p) << p.error().Text();
    if (p) process_ = std::move(*p);
  }
  ~Prometheus() { process_.Stop(); }

  bool Ready() {
    return Eventually([] { return Get(kPrometheusPort, "/-/ready").find(" 200 ") != std::string::npos; }, 60s);
  }

  // The instant vector of `query` now: each series' labels as "name=value,..." and its value.
  std::map<std::string, double> Query(const std::string& query) {
    auto r = testsupport::RunCommand({"curl", "-sS", "-G", "--data-urlencode", "query=" + query,
                                      fmt::format("http://127.0.0.1:{}/api/v1/query", kPrometheusPort)});
    std::map<std::string, double> series;
    if (!r || r->exit_status != 0) return series;
    const Json doc = Json::parse(r->output, nullptr, false);
    if (!doc.is_object() || doc.value("status", "") != "success") return series;
    for (const auto& s : doc["data"]["result"]) {
      std::string labels;
      for (const auto& [name, value] : s["metric"].items())
        if (name != "__name__" && name != "job") labels += (labels.empty() ? "" : ",") + name + "=" + value.get<std::string>();
      series[labels] = std::stod(s["value"][1].get<std::string>());
    }
    return series;
  }

  // True when `query` gives exactly one series per target and each has `value`.
  bool Holds(const std::string& query, double value, size_t targets) {
    const auto series = Query(query);
    if (series.size() != targets) return false;
    for (const auto& [labels, v] : series)
      if (v != value) return false;
    return true;
  }

  std::string Log() const { return testsupport::ReadFile(dir_.Path() / "prometheus.log"); }

 private:
  testsupport::TempDir dir_;
  ChildProcess process_;
};

std::string Show(const std::map<std::string, double>& series) {
  std::string s;
  for (const auto& [labels, v] : series) s += fmt::format("  {{{}}} {}\n", labels, v);
  return s;
}

// ---- the exporter ------------------------------------------------------------------------------

struct Exporter {
  ChildProcess process;
  std::filesystem::path log;
};

std::unique_ptr<Exporter> StartExporter(const E2EEnv& env, const std::vector<std::string>& command, int port,
                                        const std::string& every) {
  auto e = std::make_unique<Exporter>();
  e->log = env.WorkDir() / fmt::format("exporter-{}.log", port);
  std::vector<std::string> argv = command;
  for (const std::string& a : {std::string("--listen"), fmt::format("127.0.0.1:{}", port), std::string("--every"), every,
                               std::string("-j"), std::string("8"), std::string("-d"), env.Domain()})
    argv.push_back(a);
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
