// The exporter over many runs: its resident memory after the tenth run and after the last, and
// how long a scrape takes while a run is under way (median of 100).
//
//   BM_LabExporter/1000: the e2e build's reachmark as an exporter (--listen, --every 1s, -j 8)
//     against the end-to-end lab's healthy network (real HTTPS hosts, broker, NTP and OpenVPN
//     servers on loopback), memory read from /proc/PID/status. Needs root and the e2e build
//     (target e2e_reachmark); in private namespaces:
//       scripts/private-netns.sh build/test/bench_exporter --benchmark_filter=Lab
//     About a second per run: 1000 runs take a quarter of an hour.
//   BM_FakeChecksExporter/1000: the exporter in this process over fake checks (answers at once),
//     runs back to back: what the exporter's own machinery (schedule, rendering, publishing,
//     HTTP server) keeps, without the probes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "checker/run/exporter.hpp"
#include "checker/run/runner.hpp"
#include "support/e2e_env.hpp"
#include "support/loopback_http.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testsupport::Get;

// reachmark_runs_total in a scrape, -1 when there is none.
long Runs(const std::string& metrics) {
  std::smatch m;
  if (!std::regex_search(metrics, m, std::regex("\nreachmark_runs_total ([0-9]+)\n"))) return -1;
  return std::stol(m[1]);
}

double ResidentMB(const std::string& statusFile) {
  std::ifstream status(statusFile);
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Waits until the exporter on `port` has ended `runs` runs; false after `bound`.
bool WaitForRuns(int port, long runs, std::chrono::seconds bound) {
  const auto end = Clock::now() + bound;
  while (Runs(Get(port, "/metrics")) < runs) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The median time of 100 scrapes of /metrics answered while a run was under way (the answer says
// reachmark_run_in_progress 1), in milliseconds; stops early after `bound`.
double MedianScrapeDuringRunMs(int port, std::chrono::seconds bound, int& counted) {
  std::vector<double> ms;
  const auto end = Clock::now() + bound;
  while (ms.size() < 100 && Clock::now() < end) {
    const auto start = Clock::now();
    const std::string metrics = Get(port, "/metrics");
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (metrics.find("\nreachmark_run_in_progress 1\n") != std::string::npos) ms.push_back(took);
  }
  counted = static_cast<int>(ms.size());
  if (ms.empty()) return 0;
  std::nth_element(ms.begin(), ms.begin() + static_cast<long>(ms.size() / 2), ms.end());
  return ms[ms.size() / 2];
}

void Report(benchmark::State& state, double after10, double afterLast, double medianMs, int counted) {
  state.counters["rss_after_10_runs_MB"] = after10;
  state.counters["rss_after_last_run_MB"] = afterLast;
  state.counters["rss_growth_MB"] = afterLast - after10;
  state.counters["scrape_during_run_median_ms"] = medianMs;
  state.counters["scrapes_counted"] = counted;
  if (afterLast - after10 > 5.0) state.SkipWithError("resident memory grew by more than 5 MB");
  if (counted < 100 || medianMs >= 10.0) state.SkipWithError("no median of 100 scrapes under 10 ms during a run");
}

void BM_LabExporter(benchmark::State& state) {
  const long runs = state.range(0);
  for (auto _ : state) {
    auto env = testsupport::E2EEnv::Up();
    if (!env) {
      state.SkipWithError(env.error().Text().c_str());
      return;
    }
    constexpr int kPort = 9115;
    std::vector<std::string> argv = testsupport::E2EEnv::ReachmarkCommand();
    for (const char* a : {"--listen", "127.0.0.1:9115", "--every", "1s", "-j", "8", "-d"}) argv.emplace_back(a);
    argv.push_back((*env)->Domain());
    auto exporter = testsupport::ChildProcess::Spawn(argv, (*env)->WorkDir() / "exporter.log");
    if (!exporter) {
      state.SkipWithError(exporter.error().Text().c_str());
      return;
    }
    const std::string status = fmt::format("/proc/{}/status", exporter->Pid());
    if (!WaitForRuns(kPort, 10, 300s)) {
      state.SkipWithError("ten runs did not end");
      return;
    }
    const double after10 = ResidentMB(status);
    int counted = 0;
    const double median = MedianScrapeDuringRunMs(kPort, 600s, counted);
    if (!WaitForRuns(kPort, runs, std::chrono::seconds(runs * 10))) {
      state.SkipWithError("the runs did not end");
      return;
    }
    const double afterLast = ResidentMB(status);
    exporter->Stop();
    Report(state, after10, afterLast, median, counted);
  }
}
BENCHMARK(BM_LabExporter)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FakeChecksExporter(benchmark::State& state) {
  using namespace checker;
  const long runs = state.range(0);
  Checks checks;
  checks.getRegions = [](const Options&) -> Fetched<std::vector<RegionEntry>> {
    return base::Result<std::vector<RegionEntry>>(std::vector<RegionEntry>{});
  };
  checks.getPublicIp = [](const Options&) -> Fetched<std::string> {
    return base::Result<std::string>(std::string("203.0.113.7"));
  };
  checks.queryClock = []() -> base::Result<std::chrono::nanoseconds> { return std::chrono::nanoseconds(1'000'000); };
  checks.checkTCP = [](const std::string&, std::int64_t) {
    // A run that is under way for a moment, so that scrapes can meet one.
    std::this_thread::sleep_for(1ms);
    return ProbeOutcome(CheckResult::Success());
  };
  checks.checkHTTPS = checks.checkTCP;
  checks.checkOpenVPN = [](const std::string&, std::int64_t, const std::string&, const ProbeHooks&) {
    return ProbeOutcome(CheckResult::Success());
  };
  Options options;
  options.Domain = "bench.test";
  options.Jobs = 8;
  options.Listen = ListenAddress{"127.0.0.1", 0};
  options.Every = 0s;  // back to back
  const Constants constants{"ntp.test", "a.test", "b.test"};
  for (auto _ : state) {
    std::stop_source stop;
    std::mutex mu;
    std::string out;
    std::thread thread([&] {
      Exporter(
          options, checks, constants,
          [&](std::string_view s) {
            std::lock_guard lock(mu);
            out += s;
          },
          nullptr, stop.get_token())
          .Run();
    });
    int port = 0;
    while (port == 0) {
      std::lock_guard lock(mu);
      std::smatch m;
      if (std::regex_search(out, m, std::regex("127\\.0\\.0\\.1:([0-9]+)/"))) port = std::stoi(m[1]);
    }
    WaitForRuns(port, 10, 60s);
    const double after10 = ResidentMB("/proc/self/status");
    int counted = 0;
    const double median = MedianScrapeDuringRunMs(port, 60s, counted);
    WaitForRuns(port, runs, 600s);
    const double afterLast = ResidentMB("/proc/self/status");
    stop.request_stop();
    thread.join();
    Report(state, after10, afterLast, median, counted);
  }
}
BENCHMARK(BM_FakeChecksExporter)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
