#include "checker/report.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "checker/executor.hpp"
#include "checker/json_report.hpp"
#include "checker/progress.hpp"
#include "checker/terminal.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/logging/terminal_text.hpp"

namespace checker {

namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds Since(Runner::Clock::time_point start) { return Runner::Clock::now() - start; }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// How a test is named on the status line and before its tunnel's log lines.
std::string TestLabel(const Region& region, const ConnectivityTest& test) {
  std::string header = RegionHeader(region);
  if (!header.empty() && header.back() == ':') header.pop_back();
  // Names come from the cloud: nothing in them may steer the terminal.
  return ovcore::logging::EscapeForTerminal(fmt::format("{} {} {}/{}", header, test.Host, test.Port, Upper(test.Proto)));
}

// The record of a finished run, for the JSON document.
RunRecord Finish(RunSoFar run, const Options& options, std::chrono::system_clock::time_point startedAt,
                 std::chrono::nanoseconds duration) {
  RunRecord record;
  record.domain = options.Domain;
  record.startedAt = startedAt;
  record.duration = duration;
  record.regionsError = std::move(run.regionsError);
  if (run.publicIp) record.publicIp = std::move(*run.publicIp);
  if (run.clock) record.clock = std::move(*run.clock);
  for (size_t r = 0; r < run.regions.size(); ++r) {
    RegionRecord region{std::move(run.regions[r]), {}};
    for (auto& outcome : run.outcomes[r]) region.outcomes.push_back(outcome ? std::move(*outcome) : ProbeOutcome());
    record.regions.push_back(std::move(region));
  }
  return record;
}

// Redraws the status line at most ten times a second until stopped.
class StatusTicker {
 public:
  StatusTicker(Terminal& terminal, const ProgressLine& progress) {
    thread_ = std::thread([this, &terminal, &progress] {
      std::unique_lock lock(mu_);
      while (!stop_) {
        terminal.Status(progress.Render(ProgressLine::Clock::now()));
        stopped_.wait_for(lock, 100ms, [&] { return stop_; });
      }
    });
  }
  ~StatusTicker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

// While it lives, the engine's log lines go through the terminal, so that they
// never land on the status line.
class LogLinesThrough {
 public:
  explicit LogLinesThrough(Terminal& terminal) {
    ovcore::config::SetStdErrWriter([&terminal](std::string_view line) { terminal.Err(line); });
  }
  ~LogLinesThrough() { ovcore::config::SetStdErrWriter(nullptr); }
};

}  // namespace

ProbeOutcome DispatchTest(const Checks& checks, const ConnectivityTest& test, const ProbeHooks& hooks) {
  if (test.Type == "tcp") return checks.checkTCP(test.Host, test.Port);
  if (test.Type == "https") return checks.checkHTTPS(test.Host, test.Port);
  if (test.Type == "openvpn") return checks.checkOpenVPN(test.Host, test.Port, test.Proto, hooks);
  return ProbeOutcome();
}

int Runner::Run(int argc, char** argv) {
  // The command line decides whether anything but a JSON document may be
  // written, so its texts wait until it has been read.
  std::string commandLineText;
  const auto parsed = ParseCommandLine(argc, argv, [&](std::string_view s) { commandLineText += s; });
  const bool json = parsed.options && parsed.options->Json;
  if (!json) Write(Banner(kVersion));
  if (!parsed.options) {
    Write(commandLineText);
    return parsed.exitStatus;
  }
  const Options options = *parsed.options;
  const auto startedAt = std::chrono::system_clock::now();
  const auto start = Clock::now();

  const bool statusLine = err_ && env_.stderrIsTerminal && (options.Jobs > 1 || options.Json);
  Terminal terminal(out_, err_ ? err_ : Output([](std::string_view) {}), statusLine,
                    static_cast<std::size_t>(env_.stderrColumns > 0 ? env_.stderrColumns : 80));
  std::optional<LogLinesThrough> logLines;
  if (statusLine) logLines.emplace(terminal);
  ProgressLine progress;

  // Everything below is guarded by `mu`: the checks may finish on other threads.
  std::mutex mu;
  RunSoFar run;
  run.regions = FixedRegions(options.Domain, constants_.webHostA, constants_.webHostB);
  for (const auto& r : run.regions) run.outcomes.emplace_back(r.Tests.size());
  std::optional<TextReport> text;
  if (!json) text.emplace([&](std::string_view s) { terminal.Out(s); }, Palette(ColourEnabled(env_)), options.Verbose);
  auto advance = [&] {
    if (text) text->Advance(run);
  };

  Executor executor(options.Jobs);
  std::atomic<int> nextId{0};
  // Runs `check` as one task of the run, seen by the status line.
  auto submit = [&](std::string label, std::function<void(int id)> check) {
    const int id = nextId++;
    progress.Plan(1);
    executor.Submit([&progress, id, label = std::move(label), check = std::move(check)] {
      progress.Start(id, label, ProgressLine::Clock::now());
      check(id);
      progress.Finish(id);
    });
  };
  // Queues the tests of region r (with `mu` held).
  auto submitTests = [&](size_t r) {
    for (size_t t = 0; t < run.regions[r].Tests.size(); ++t) {
      const ConnectivityTest test = run.regions[r].Tests[t];
      const std::string label = TestLabel(run.regions[r], test);
      submit(label, [&, r, t, test, label](int id) {
        ProbeHooks hooks;
        hooks.onStage = [&progress, id](Stage s) { progress.Reach(id, s); };
        // Several tunnels at once: each log line says whose it is.
        if (options.Jobs > 1) hooks.logPrefix = label + ": ";
        const auto testStart = Clock::now();
        ProbeOutcome outcome = DispatchTest(checks_, test, hooks);
        outcome.elapsed = Since(testStart);
        std::lock_guard lock(mu);
        run.outcomes[r][t] = std::move(outcome);
        advance();
      });
    }
  };

  if (options.BypassRegions) {
    run.regionsKnown = true;
  } else {
    submit("regions", [&](int) {
      auto fetched = checks_.getRegions(options);
      std::lock_guard lock(mu);
      const size_t first = run.regions.size();
      if (!fetched) {
        run.regionsError = fetched.error();
      } else {
        for (const auto& entry : *fetched) {
          run.regions.push_back(RegionFromEntry(entry));
          run.outcomes.emplace_back(run.regions.back().Tests.size());
        }
      }
      run.regionsKnown = true;
      for (size_t r = first; r < run.regions.size(); ++r) submitTests(r);
      advance();
    });
  }
  submit("public ip", [&](int) {
    const auto t = Clock::now();
    PublicIpRecord record{checks_.getPublicIp(options), {}};
    record.elapsed = Since(t);
    std::lock_guard lock(mu);
    run.publicIp = std::move(record);
    advance();
  });
  submit("date", [&](int) {
    const auto t = Clock::now();
    ClockRecord record{checks_.queryClock(), constants_.ntpServer, {}};
    record.elapsed = Since(t);
    std::lock_guard lock(mu);
    run.clock = std::move(record);
    advance();
  });
  {
    std::lock_guard lock(mu);
    for (size_t r = 0; r < run.regions.size(); ++r) submitTests(r);
    advance();
  }
  {
    std::optional<StatusTicker> ticker;
    if (statusLine) ticker.emplace(terminal, progress);
    executor.Wait();
  }
  terminal.ClearStatus();

  if (json) terminal.Out(RenderJsonReport(Finish(std::move(run), options, startedAt, Since(start)), kVersion));
  return 0;
}

}  // namespace checker
