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
//   BM_IdleConnections/N: the exporter in this process (one run of fake checks, then none) while
//     N connections that send nothing are held open from ten other loopback addresses (a port
//     scanner, a load balancer's health check: each one closed by the server is opened again at
//     once) and ten clients send a request a byte a second: how long 50 scrapes of /metrics
//     take (median and maximum; a scrape that gets no answer within 15 s counts as failed), and
//     how many descriptors the server holds for the idle clients.
//   BM_IdleConnectionsEachFromItsOwnAddress/1000: the same with every idle connection from an
//     address of its own, so that no cap per address applies.
//   BM_SoakBesideIdleClients/S: for S seconds, 50 clients scrape /metrics, /report.json and / in
//     turn (about 75 requests a second in all, the pace of a 16-minute soak of 72,000 requests),
//     while 1000 idle connections and 10 trickling ones are held as above and the exporter runs
//     its checks every second: requests that failed, resident memory and descriptors at the
//     start and the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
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

// The exporter in this process over fake checks that answer at once, run every `every` (0:
// back to back), on a free port of 127.0.0.1.
class FakeExporter {
 public:
  explicit FakeExporter(std::chrono::seconds every) {
    using namespace checker;
    checks_.getRegions = [](const Options&) -> Fetched<std::vector<RegionEntry>> {
      return base::Result<std::vector<RegionEntry>>(std::vector<RegionEntry>{});
    };
    checks_.getPublicIp = [](const Options&) -> Fetched<std::string> {
      return base::Result<std::string>(std::string("203.0.113.7"));
    };
    checks_.queryClock = []() -> base::Result<std::chrono::nanoseconds> { return std::chrono::nanoseconds(1'000'000); };
    checks_.checkTCP = [](const std::string&, std::int64_t) {
      // A run that is under way for a moment, so that scrapes can meet one.
      std::this_thread::sleep_for(1ms);
      return ProbeOutcome(CheckResult::Success());
    };
    checks_.checkHTTPS = checks_.checkTCP;
    checks_.checkOpenVPN = [](const std::string&, std::int64_t, const std::string&, const ProbeHooks&) {
      return ProbeOutcome(CheckResult::Success());
    };
    options_.Domain = "bench.test";
    options_.Jobs = 8;
    options_.Listen = ListenAddress{"127.0.0.1", 0};
    options_.Every = every;
    thread_ = std::thread([this] {
      Exporter(
          options_, checks_, constants_,
          [this](std::string_view s) {
            std::lock_guard lock(mu_);
            out_ += s;
          },
          nullptr, stop_.get_token())
          .Run();
    });
  }
  ~FakeExporter() {
    stop_.request_stop();
    thread_.join();
  }
  int Port() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        std::smatch m;
        if (std::regex_search(out_, m, std::regex("127\\.0\\.0\\.1:([0-9]+)/"))) return std::stoi(m[1]);
      }
      std::this_thread::sleep_for(1ms);  // the poll interval
    }
  }

 private:
  checker::Checks checks_;
  checker::Options options_;
  const checker::Constants constants_{"ntp.test", "a.test", "b.test"};
  std::stop_source stop_;
  std::mutex mu_;
  std::string out_;
  std::thread thread_;
};

void BM_FakeChecksExporter(benchmark::State& state) {
  const long runs = state.range(0);
  for (auto _ : state) {
    FakeExporter exporter(0s);
    const int port = exporter.Port();
    WaitForRuns(port, 10, 60s);
    const double after10 = ResidentMB("/proc/self/status");
    int counted = 0;
    const double median = MedianScrapeDuringRunMs(port, 60s, counted);
    WaitForRuns(port, runs, 600s);
    const double afterLast = ResidentMB("/proc/self/status");
    Report(state, after10, afterLast, median, counted);
  }
}
BENCHMARK(BM_FakeChecksExporter)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- idle and slow clients -----------------------------------------------------------------

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Holds `idle` connections that send nothing, and `trickling` that send a request one byte a
// second, to `port`, from the given source addresses in turn; a connection the server closes is
// opened again at once. Runs on a thread of its own until destroyed.
class Loiterers {
 public:
  Loiterers(int port, int idle, int trickling, std::vector<std::string> sources)
      : port_(port), sources_(std::move(sources)), idle_(static_cast<size_t>(idle)), trickling_(static_cast<size_t>(trickling)) {
    for (auto& fd : idle_) fd = Open();
    for (auto& t : trickling_) t.fd = Open();
    thread_ = std::thread([this] { Loop(); });
  }
  ~Loiterers() {
    stop_ = true;
    thread_.join();
    for (const int fd : idle_)
      if (fd >= 0) close(fd);
    for (const auto& t : trickling_)
      if (t.fd >= 0) close(t.fd);
  }
  // Descriptors this side holds now.
  std::size_t Held() const { return held_.load(); }
  // Connections the server closed (each then opened again).
  std::size_t Reopened() const { return reopened_.load(); }

 private:
  struct Trickle {
    int fd = -1;
    size_t sent = 0;
  };
  int Open() {
    const std::string& source = sources_[next_++ % sources_.size()];
    const int fd = testsupport::ConnectLoopbackFrom(port_, source, 200ms);
    if (fd >= 0) ++held_;
    return fd;
  }
  void Reopen(int& fd) {
    if (fd >= 0) {
      close(fd);
      --held_;
      ++reopened_;
    }
    fd = Open();
  }
  void Loop() {
    static const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n\r\n";
    auto nextByte = Clock::now() + 1s;
    std::vector<pollfd> polled;
    while (!stop_) {
      polled.clear();
      for (const int fd : idle_) polled.push_back({fd, POLLIN, 0});
      for (const auto& t : trickling_) polled.push_back({t.fd, POLLIN, 0});
      poll(polled.data(), polled.size(), 100);
      for (size_t i = 0; i < polled.size(); ++i) {
        if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0 && polled[i].fd >= 0) continue;
        int& fd = i < idle_.size() ? idle_[i] : trickling_[i - idle_.size()].fd;
        if (fd >= 0) {
          char buf[4096];
          if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;  // an answer: read on to its end
        }
        if (i >= idle_.size()) trickling_[i - idle_.size()].sent = 0;
        Reopen(fd);
      }
      // A byte a second on each trickling connection.
      if (Clock::now() >= nextByte) {
        nextByte += 1s;
        for (auto& t : trickling_)
          if (t.fd >= 0 && t.sent < request.size() && send(t.fd, &request[t.sent], 1, MSG_NOSIGNAL) == 1) ++t.sent;
      }
    }
  }

  int port_;
  std::vector<std::string> sources_;
  size_t next_ = 0;
  std::vector<int> idle_;
  std::vector<Trickle> trickling_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> held_{0};
  std::atomic<size_t> reopened_{0};
  std::thread thread_;
};

// One scrape of /metrics on a connection of its own from 127.0.0.1: its time in milliseconds, or
// nothing when it got no complete answer within `bound`.
std::optional<double> TimedScrape(int port, std::chrono::seconds bound) {
  const auto start = Clock::now();
  const int fd = testsupport::ConnectLoopbackFrom(port, "127.0.0.1", bound);
  if (fd < 0) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(bound - (Clock::now() - start));
  testsupport::SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto answer = testsupport::ReadToEnd(fd, std::max(left, 1s));
  close(fd);
  if (!answer.closed || !answer.bytes.starts_with("HTTP/1.1 200 ") ||
      answer.bytes.find("\nreachmark_runs_total ") == std::string::npos)
    return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void IdleConnections(benchmark::State& state, bool ownAddresses) {
  using namespace checker;
  const int idle = static_cast<int>(state.range(0));
  FakeExporter exporter(1h);
  const int port = exporter.Port();
  WaitForRuns(port, 1, 60s);
  const std::size_t baseline = OpenDescriptors();
  std::vector<std::string> sources;
  if (ownAddresses) {
    for (int i = 0; i < idle; ++i) sources.push_back(fmt::format("127.1.{}.{}", i / 250, i % 250 + 1));
  } else {
    for (int i = 2; i < 12; ++i) sources.push_back(fmt::format("127.0.0.{}", i));
  }
  for (auto _ : state) {
    Loiterers loiterers(port, idle, idle == 0 ? 0 : 10, sources);
    std::this_thread::sleep_for(2s);  // lets the idle clients settle in (and the server cap them)
    std::vector<double> ms;
    int failed = 0;
    std::size_t serverHeld = 0;
    for (int i = 0; i < 50; ++i) {
      const auto took = TimedScrape(port, 15s);
      if (took)
        ms.push_back(*took);
      else
        ++failed;
      if (i == 25) {
        const std::size_t all = OpenDescriptors();
        const std::size_t mine = loiterers.Held();
        serverHeld = all > baseline + mine ? all - baseline - mine : 0;
      }
      std::this_thread::sleep_for(20ms);  // scrapes spaced as a scraper spaces them, far more often
    }
    std::sort(ms.begin(), ms.end());
    state.counters["scrape_median_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
    state.counters["scrape_max_ms"] = ms.empty() ? 0 : ms.back();
    state.counters["scrapes_failed"] = failed;
    state.counters["client_connections_held"] = static_cast<double>(loiterers.Held());
    state.counters["server_descriptors_for_them"] = static_cast<double>(serverHeld);
    state.counters["closed_by_server"] = static_cast<double>(loiterers.Reopened());
    // Also as a line of its own: a skipped benchmark shows no counters.
    fmt::print("idle {}{}: scrapes median {:.2f} ms, max {:.2f} ms, {} of 50 failed; server descriptors for the idle "
               "clients {}; connections closed by the server {}\n",
               idle, ownAddresses ? " (each from its own address)" : "", state.counters["scrape_median_ms"].value,
               state.counters["scrape_max_ms"].value, failed, serverHeld, loiterers.Reopened());
    if (failed > 0) state.SkipWithError("scrapes failed");
  }
}

void BM_SoakBesideIdleClients(benchmark::State& state) {
  const auto seconds = std::chrono::seconds(state.range(0));
  FakeExporter exporter(1s);
  const int port = exporter.Port();
  WaitForRuns(port, 2, 60s);
  std::vector<std::string> sources;
  for (int i = 2; i < 12; ++i) sources.push_back(fmt::format("127.0.0.{}", i));
  for (auto _ : state) {
    Loiterers loiterers(port, 1000, 10, sources);
    std::this_thread::sleep_for(2s);  // lets the idle clients settle in (and the server cap them)
    const double rssStart = ResidentMB("/proc/self/status");
    const std::size_t fdsStart = OpenDescriptors() - loiterers.Held();
    std::atomic<long> requests{0}, failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 50; ++c)
      clients.emplace_back([&, c] {
        static const char* kPaths[] = {"/metrics", "/report.json", "/"};
        // Each client on its own phase of the pace, as independent scrapers are (fifty clients
        // in step would be fifty connections from one address at once, over its cap).
        std::this_thread::sleep_for(std::chrono::milliseconds(13 * c));
        for (int i = c; !stop; ++i) {
          const std::string answer = Get(port, kPaths[i % 3]);
          ++requests;
          if (!answer.starts_with("HTTP/1.1 200 ")) ++failed;
          std::this_thread::sleep_for(660ms);  // the pace: 50 clients, about 75 requests a second
        }
      });
    std::this_thread::sleep_for(seconds);
    stop = true;
    for (auto& t : clients) t.join();
    const double rssEnd = ResidentMB("/proc/self/status");
    const std::size_t fdsEnd = OpenDescriptors() - loiterers.Held();
    state.counters["requests"] = static_cast<double>(requests.load());
    state.counters["failed"] = static_cast<double>(failed.load());
    state.counters["rss_start_MB"] = rssStart;
    state.counters["rss_end_MB"] = rssEnd;
    state.counters["server_fds_start"] = static_cast<double>(fdsStart);
    state.counters["server_fds_end"] = static_cast<double>(fdsEnd);
    fmt::print("soak {} s beside 1000 idle and 10 trickling connections: {} requests, {} failed; resident {:.1f} MB "
               "-> {:.1f} MB; descriptors of this process less the idle clients' {} -> {}; runs {}\n",
               seconds.count(), requests.load(), failed.load(), rssStart, rssEnd, fdsStart, fdsEnd,
               Runs(Get(port, "/metrics")));
    if (failed > 0) state.SkipWithError("requests failed");
  }
}
BENCHMARK(BM_SoakBesideIdleClients)->Arg(300)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IdleConnections(benchmark::State& state) { IdleConnections(state, false); }
BENCHMARK(BM_IdleConnections)->Arg(0)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IdleConnectionsEachFromItsOwnAddress(benchmark::State& state) { IdleConnections(state, true); }
BENCHMARK(BM_IdleConnectionsEachFromItsOwnAddress)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
