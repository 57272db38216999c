#include "checker/report.hpp"

#include <mutex>
#include <optional>

#include "checker/executor.hpp"
#include "checker/json_report.hpp"

namespace checker {

namespace {

std::chrono::nanoseconds Since(Runner::Clock::time_point start) { return Runner::Clock::now() - start; }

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

  // Everything below is guarded by `mu`: the checks may finish on other threads.
  std::mutex mu;
  RunSoFar run;
  run.regions = FixedRegions(options.Domain, constants_.webHostA, constants_.webHostB);
  for (const auto& r : run.regions) run.outcomes.emplace_back(r.Tests.size());
  std::optional<TextReport> text;
  if (!json) text.emplace(out_, Palette(ColourEnabled(env_)), options.Verbose);
  auto advance = [&] {
    if (text) text->Advance(run);
  };

  Executor executor(1);
  const ProbeHooks hooks;
  // Queues the tests of region r (with `mu` held).
  auto submitTests = [&](size_t r) {
    for (size_t t = 0; t < run.regions[r].Tests.size(); ++t) {
      executor.Submit([&, r, t] {
        ConnectivityTest test;
        {
          std::lock_guard lock(mu);
          test = run.regions[r].Tests[t];
        }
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
    executor.Submit([&] {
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
  executor.Submit([&] {
    const auto t = Clock::now();
    PublicIpRecord record{checks_.getPublicIp(options), {}};
    record.elapsed = Since(t);
    std::lock_guard lock(mu);
    run.publicIp = std::move(record);
    advance();
  });
  executor.Submit([&] {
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
  executor.Wait();

  if (json) Write(RenderJsonReport(Finish(std::move(run), options, startedAt, Since(start)), kVersion));
  return 0;
}

}  // namespace checker
