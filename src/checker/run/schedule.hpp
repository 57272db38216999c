#pragma once
// The plan of a run and its schedule: its checks in report order, run on an executor.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <optional>
#include <string>
#include <vector>

#include "checker/report/report_model.hpp"
#include "checker/report/text_report.hpp"
#include "checker/run/checks.hpp"
#include "checker/run/executor.hpp"
#include "checker/run/options.hpp"
#include "checker/run/progress.hpp"

namespace checker {

// The build's fixed names that appear in the report or the catalogue.
struct Constants {
  std::string ntpServer;
  std::string webHostA;
  std::string webHostB;
};

// What one run checks, in report order: the regions request (unless the
// command line bypasses it), the public address, the clock, then every test
// of the fixed regions and, once the regions service has answered, of one
// VPN region per entry it lists.
struct Plan {
  bool fetchRegions = true;
  std::vector<Region> fixedRegions;
  std::string ntpServer;  // the clock's server, as its record names it
};

// The plan for a run with `options` and the build's names.
Plan PlanChecks(const Options& options, const Constants& constants);

// Runs the checks of a plan on an executor of options.Jobs jobs. Every result
// goes into the run so far under one lock, and `changed` sees the run after
// each, under that lock (so it may write what has become known). Each check
// reports to `progress` when it starts, reaches a step and finishes. Once
// `stop` is requested no check starts any more and `changed` sees nothing
// more: the checks still running were told by the same token (see Checks) and
// end early, with results that do not count.
class Schedule {
 public:
  using Clock = std::chrono::steady_clock;

  // Start times are counted from `runStart`, the start of the run.
  Schedule(const Options& options, const Checks& checks, ProgressLine& progress,
           std::function<void(const RunRecord&)> changed, std::stop_token stop = {},
           Clock::time_point runStart = Clock::now());
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  // Queues the plan's checks in report order. With one job none runs before Wait.
  void Start(const Plan& plan);

  // Returns the run once every check has finished, the tests of the fetched
  // regions included (or, after a stop, once none runs any more). With one job
  // this is where the checks run, one after another in report order. The
  // record's slots are filled; its domain, start and duration are the caller's.
  RunRecord Wait();

  // Why the checks run fewer at a time than options.Jobs asked (the system
  // refused threads), and how many do.
  const std::optional<base::Error>& StartError() const { return executor_.StartError(); }
  int Jobs() const { return executor_.Jobs(); }

 private:
  void Submit(std::string label, std::function<void(int id)> check);
  // Queues the tests of region r, or test t of region r; with mu_ held.
  void SubmitTests(std::size_t r);
  void SubmitTest(std::size_t r, std::size_t t);
  // Queues the tests of the fetched regions, from region `first` on; with mu_ held.
  void SubmitFetchedTests(std::size_t first);
  // Applies `write` to the run and shows the run to `changed`, under mu_.
  void Record(const std::function<void(RunRecord&)>& write);

  void FetchRegions();
  void CheckPublicIp();
  void CheckClock(const std::string& server);
  void RunTest(std::size_t r, std::size_t t, const ConnectivityTest& test, const std::string& label, int id);

  const Options& options_;
  const Checks& checks_;
  ProgressLine& progress_;
  std::function<void(const RunRecord&)> changed_;
  std::stop_token stop_;
  Clock::time_point runStart_;
  std::atomic<int> nextId_{0};
  std::mutex mu_;
  RunRecord run_;  // the run so far, guarded by mu_
  // Last, so that it goes first: its end waits for the checks that use the rest.
  Executor executor_;
};

}  // namespace checker
