// The schedule of a run: which check is queued when, and where its result goes.
#include "checker/run/schedule.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "checker/probes/regions.hpp"
#include "shared/terminal_text.hpp"

namespace checker {

namespace {

// How a test is named on the status line and before its tunnel's log lines,
// both written to the terminal: names come from the cloud, so nothing in them
// may steer it.
std::string TerminalLabel(const Region& region, const ConnectivityTest& test) {
  return shared::EscapeForTerminal(CheckLabel(region, test));
}

// What `check` returns, or, should it throw, a failure saying so: nothing a
// peer sends may end the run before its report is written.
template <class Result>
Result Failed(base::Error e) {
  return Result(std::move(e));
}
template <>
ProbeOutcome Failed<ProbeOutcome>(base::Error e) {
  return CheckResult::Failure(std::move(e));
}

template <class Result, class Check>
Result Guarded(Check&& check) {
  try {
    return check();
  } catch (const std::exception& e) {
    return Failed<Result>(base::Error::New(fmt::format("the check failed unexpectedly: {}", e.what())));
  } catch (...) {
    return Failed<Result>(base::Error::New("the check failed unexpectedly"));
  }
}

}  // namespace

Plan PlanChecks(const Options& options, const Constants& constants) {
  return Plan{!options.BypassRegions, FixedRegions(options.Domain, constants.webHostA, constants.webHostB),
              constants.ntpServer};
}

Schedule::Schedule(const Options& options, const Checks& checks, ProgressLine& progress,
                   std::function<void(const RunRecord&)> changed, std::stop_token stop,
                   Clock::time_point runStart)
    : options_(options),
      checks_(checks),
      progress_(progress),
      changed_(std::move(changed)),
      stop_(std::move(stop)),
      runStart_(runStart),
      executor_(options.Jobs) {}

void Schedule::Start(const Plan& plan) {
  size_t fixed = 0;
  {
    std::lock_guard lock(mu_);
    run_.regionsKnown = !plan.fetchRegions;
    for (const auto& r : plan.fixedRegions)
      run_.regions.push_back(RegionRecord{r, std::vector<std::optional<ProbeOutcome>>(r.Tests.size())});
    fixed = run_.regions.size();
  }
  if (plan.fetchRegions) Submit("regions", [this](int) { FetchRegions(); });
  Submit("public ip", [this](int) { CheckPublicIp(); });
  Submit("date", [this, server = plan.ntpServer](int) { CheckClock(server); });
  // The fixed regions only: with several jobs the regions may be in already,
  // and their tests queued by the request that brought them.
  Record([&](RunRecord&) {
    for (size_t r = 0; r < fixed; ++r) SubmitTests(r);
  });
}

RunRecord Schedule::Wait() {
  executor_.Wait();
  std::lock_guard lock(mu_);
  return std::move(run_);
}

void Schedule::Submit(std::string label, std::function<void(int id)> check) {
  const int id = nextId_++;
  progress_.Plan(1);
  executor_.Submit([this, id, label = std::move(label), check = std::move(check)] {
    // After a stop, what is still queued is dropped unstarted.
    if (stop_.stop_requested()) return;
    progress_.Start(id, label, ProgressLine::Clock::now());
    check(id);
    progress_.Finish(id);
  });
}

void Schedule::SubmitTests(size_t r) {
  for (size_t t = 0; t < run_.regions[r].region.Tests.size(); ++t) SubmitTest(r, t);
}

void Schedule::SubmitTest(size_t r, size_t t) {
  const ConnectivityTest test = run_.regions[r].region.Tests[t];
  const std::string label = TerminalLabel(run_.regions[r].region, test);
  Submit(label, [this, r, t, test, label](int id) { RunTest(r, t, test, label, id); });
}

void Schedule::SubmitFetchedTests(size_t first) {
  if (options_.Jobs <= 1) {
    for (size_t r = first; r < run_.regions.size(); ++r) SubmitTests(r);
    return;
  }
  // With several jobs the longest checks go first, so that the last wave is
  // made of short ones: an OpenVPN handshake over TCP takes the connection's
  // round trip more than over UDP, and a TCP stream's acknowledgements more.
  // (The report keeps its order; only the start order changes.)
  for (const bool tcp : {true, false})
    for (size_t r = first; r < run_.regions.size(); ++r)
      for (size_t t = 0; t < run_.regions[r].region.Tests.size(); ++t)
        if ((run_.regions[r].region.Tests[t].Proto == "tcp") == tcp) SubmitTest(r, t);
}

void Schedule::Record(const std::function<void(RunRecord&)>& write) {
  std::lock_guard lock(mu_);
  write(run_);
  // A check that a stop cut short has no verdict to show.
  if (!stop_.stop_requested()) changed_(run_);
}

void Schedule::FetchRegions() {
  const auto start = Clock::now();
  auto fetched = Guarded<Fetched<std::vector<RegionEntry>>>([&] { return checks_.getRegions(options_); });
  const auto elapsed = Clock::now() - start;
  Record([&](RunRecord& run) {
    const size_t first = run.regions.size();
    RequestRecord request = std::move(fetched.request);
    request.started = start - runStart_;
    request.elapsed = elapsed;
    run.regionsRequest = std::move(request);
    if (!fetched.result) {
      run.regionsError = fetched.result.error();
    } else {
      for (const auto& entry : *fetched.result) {
        Region region = RegionFromEntry(entry);
        const size_t tests = region.Tests.size();
        run.regions.push_back(RegionRecord{std::move(region), std::vector<std::optional<ProbeOutcome>>(tests)});
      }
    }
    run.regionsKnown = true;
    SubmitFetchedTests(first);
  });
}

void Schedule::CheckPublicIp() {
  const auto start = Clock::now();
  auto fetched = Guarded<Fetched<std::string>>([&] { return checks_.getPublicIp(options_); });
  PublicIpRecord record;
  record.address = std::move(fetched.result);
  record.request = std::move(fetched.request);
  record.request.started = start - runStart_;
  record.request.elapsed = Clock::now() - start;
  Record([&](RunRecord& run) { run.publicIp = std::move(record); });
}

void Schedule::CheckClock(const std::string& server) {
  const auto start = Clock::now();
  auto fetched = Guarded<Fetched<std::chrono::nanoseconds>>([&] { return checks_.queryClock(); });
  ClockRecord record;
  record.offset = std::move(fetched.result);
  record.server = server;
  record.started = start - runStart_;
  record.elapsed = Clock::now() - start;
  record.icmp = std::move(fetched.icmp);
  Record([&](RunRecord& run) { run.clock = std::move(record); });
}

void Schedule::RunTest(size_t r, size_t t, const ConnectivityTest& test, const std::string& label, int id) {
  ProbeHooks hooks;
  hooks.onStage = [this, id](Stage s) { progress_.Reach(id, s); };
  // Several tunnels at once: each log line says whose it is.
  if (options_.Jobs > 1) hooks.logPrefix = label + ": ";
  const auto start = Clock::now();
  ProbeOutcome outcome = Guarded<ProbeOutcome>([&] { return DispatchTest(checks_, test, hooks); });
  outcome.started = start - runStart_;
  outcome.elapsed = Clock::now() - start;
  Record([&](RunRecord& run) { run.regions[r].outcomes[t] = std::move(outcome); });
}

}  // namespace checker
