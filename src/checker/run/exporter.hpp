#pragma once
// The exporter: the checks of one domain run again and again, the last run served over HTTP.
//
// The first run starts at once, each next one `--every` after the start of the one before (at
// once after it when a run took longer), never two at once. Scrapes are answered from the last
// completed run, rendered once when it completed, so that a scrape costs a copy under a lock,
// whatever a run under way is doing. Only the command line's domain is ever checked: a request
// chooses a page, nothing else.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "checker/report/diagnosis/diagnosis.hpp"
#include "checker/report/output.hpp"
#include "checker/report/prometheus_writer.hpp"
#include "checker/run/checks.hpp"
#include "checker/run/options.hpp"
#include "checker/run/schedule.hpp"
#include "platform/http_server.hpp"
#include "platform/process_usage.hpp"

namespace checker {

// When the runs start; plain state, the time passed in.
class RunCadence {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RunCadence(Clock::duration every) : every_(every) {}

  // When the next run may start: at once (Clock::time_point::min()) before
  // the first; nothing while a run is under way.
  std::optional<Clock::time_point> NextStart() const;
  // True when a run should start at `now`.
  bool Due(Clock::time_point now) const;
  void Started(Clock::time_point now);
  void Finished(Clock::time_point now);

 private:
  Clock::duration every_;
  bool running_ = false;
  Clock::time_point next_ = Clock::time_point::min();
  Clock::time_point lastStart_{};
};

// A completed run as the pages show it, rendered once.
struct PublishedRun {
  std::string metrics;  // the run's families (RenderPrometheus)
  std::string json;     // the run's document (RenderJsonReport)
  std::string page;     // the run's web page (ExporterPage)
  std::vector<Finding> findings;
  std::string domain;
  std::chrono::system_clock::time_point startedAt;
  // When it ended, on the monotonic clock: its age is never faked by a step of the system's
  // clock (which this program exists to find).
  std::chrono::steady_clock::time_point finishedAt;
};

// What a request reads: the last completed run (none before the first) and the counters.
struct ExporterView {
  std::shared_ptr<const PublishedRun> last;
  std::uint64_t runs = 0;      // runs that ended, completed or not
  std::uint64_t failures = 0;  // runs that could not complete
  bool running = false;        // a run is under way
  std::chrono::seconds every{0};
  std::vector<std::pair<std::string, std::string>> labels;  // --label, on every series
};

// The exporter's own families: runs and failures, whether a run is under way,
// the last run's age at `now` (once there is one), the process's memory,
// processor time, descriptors and start time when the system gives them.
// Every sample carries the view's labels.
std::string ExporterMetrics(const ExporterView& view, std::chrono::steady_clock::time_point now,
                            const platform::ProcessUsage& usage);

// The web page of a completed run as "/" serves it: the run's HTML report, which reloads itself
// every `every` and names the next run (one interval after the run's start, or `finishedAt` when
// that is later, by the wall clock), with links to the metrics and the JSON document, naming the
// site by its --label pairs.
std::string ExporterPage(const RunRecord& record, const std::vector<Finding>& findings, std::chrono::seconds every,
                         std::chrono::system_clock::time_point finishedAt,
                         const std::vector<std::pair<std::string, std::string>>& labels = {});

// The answer to one request: GET or HEAD of "/metrics" (the last run's
// families, then the exporter's), "/report.json" (the last run's document; 503
// before the first) or "/" (the last run's page, see ExporterPage; before the
// first, a page that says so and reloads itself every 5 s); 404 for any other
// path, 405 (with Allow) for any other method.
platform::HttpResponse AnswerRequest(const platform::HttpRequest& request, const ExporterView& view,
                                     std::chrono::steady_clock::time_point now,
                                     const platform::ProcessUsage& usage);

// The answer to a request that basic auth refused: 401 with the challenge.
platform::HttpResponse Unauthorized();

// The metric labels of --label's pairs (views into `labels`, which must outlive them).
MetricLabels LabelsOf(const std::vector<std::pair<std::string, std::string>>& labels);

// Limits of the exporter's HTTP server.
platform::HttpServerOptions ExporterHttpOptions();

class Exporter {
 public:
  // `out` gets the line naming the address served; `err` a failure to
  // listen. `stop` (Ctrl+C, SIGTERM) ends it; the checks hold it too.
  Exporter(const Options& options, const Checks& checks, const Constants& constants, Output out, Output err,
           std::stop_token stop)
      : options_(options), checks_(checks), constants_(constants), out_(std::move(out)), err_(std::move(err)),
        stop_(std::move(stop)) {}

  // Listens, then runs the checks on this thread until stopped, while the
  // server's threads answer requests. Returns 0 once stopped, 1 when the
  // address cannot be listened on (with one line on `err`).
  int Run();

 private:
  // One run, published when complete; false when it was stopped.
  bool RunOnce();
  ExporterView View() const;

  const Options& options_;
  const Checks& checks_;
  const Constants& constants_;
  Output out_;
  Output err_;
  std::stop_token stop_;
  mutable std::mutex mu_;
  ExporterView view_;  // guarded by mu_
};

}  // namespace checker
