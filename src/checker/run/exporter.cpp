// The exporter's cadence, pages and loop.
#include "checker/run/exporter.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "checker/report/html_report.hpp"
#include "checker/report/json_report.hpp"
#include "checker/report/prometheus_report.hpp"
#include "checker/report/prometheus_writer.hpp"
#include "checker/report/time_text.hpp"
#include "checker/run/runner.hpp"
#include "platform/interrupt.hpp"
#include "shared/host_port.hpp"

namespace checker {

// Empty while a run is under way, because the next start depends on when that run ends. Run
// dereferences the result unchecked, which holds because it calls Finished just before.
std::optional<RunCadence::Clock::time_point> RunCadence::NextStart() const {
  if (running_) return std::nullopt;
  return next_;
}

bool RunCadence::Due(Clock::time_point now) const { return !running_ && now >= next_; }

// The start is kept because Finished counts the interval from it, not from the end of the run.
void RunCadence::Started(Clock::time_point now) {
  running_ = true;
  lastStart_ = now;
}

void RunCadence::Finished(Clock::time_point now) {
  running_ = false;
  // One interval after the last start; a run that overran it is followed at once.
  next_ = lastStart_ + every_;
  // With an interval of 60 s and a start at 0, a run that ends at 20 is followed at 60. One that
  // ends at 130 is followed at 130, and the starts missed at 60 and 120 are not made up for.
  if (next_ < now) next_ = now;
}

namespace {

const char* kAllow = "GET, HEAD";

platform::HttpResponse Text(int status, std::string body) {
  return platform::HttpResponse{status, "text/plain; charset=utf-8", std::move(body), {}};
}

// The links of every page: the exporter's other pages.
PageContext ExporterContext() {
  PageContext context;
  context.version = std::string(kVersion);
  context.links = {{"/metrics", "Metrics"}, {"/report.json", "Last report (JSON)"}};
  return context;
}

// How often the page before the first run looks again.
constexpr std::chrono::seconds kWaitingRefresh{5};

}  // namespace

std::string ExporterPage(const RunRecord& record, const std::vector<Finding>& findings, std::chrono::seconds every,
                         std::chrono::system_clock::time_point finishedAt,
                         const std::vector<std::pair<std::string, std::string>>& labels) {
  PageContext context = ExporterContext();
  context.labels = labels;
  context.refresh = every;
  // The same rule as RunCadence::Finished, on the system clock because the page shows a time of
  // day: the start plus one interval, or the end of the run if that is later.
  context.nextRun = std::max(record.startedAt + every, finishedAt);
  return RenderHtmlReport(record, findings, context);
}

MetricLabels LabelsOf(const std::vector<std::pair<std::string, std::string>>& labels) {
  MetricLabels out;
  for (const auto& [name, value] : labels) out.emplace_back(name, value);
  return out;
}

platform::HttpResponse Unauthorized() {
  platform::HttpResponse answer = Text(401, "unauthorized\n");
  // HTTP requires this header on a 401; it is what makes a browser ask for a name and password.
  // The charset tells the client to encode them as UTF-8.
  answer.headers.emplace_back("WWW-Authenticate", "Basic realm=\"reachmark\", charset=\"UTF-8\"");
  return answer;
}

std::string ExporterMetrics(const ExporterView& view, std::chrono::steady_clock::time_point now,
                            const platform::ProcessUsage& usage) {
  MetricsWriter out;
  out.SetCommonLabels(LabelsOf(view.labels));
  out.Family("reachmark_runs_total", MetricType::Counter, "Runs of the checks that ended, completed or not.");
  out.Sample(static_cast<double>(view.runs));
  out.Family("reachmark_run_failures_total", MetricType::Counter, "Runs of the checks that could not complete.");
  out.Sample(static_cast<double>(view.failures));
  out.Family("reachmark_run_in_progress", MetricType::Gauge, "Whether a run of the checks is under way (1) or not (0).");
  out.Sample(view.running ? 1 : 0);
  out.Family("reachmark_run_interval_seconds", MetricType::Gauge, "The time between the starts of two runs.");
  out.Sample(static_cast<double>(view.every.count()));
  // Before the first completed run the family is left out, since an age of 0 would read as a run
  // that has just ended. The age is taken at each request, from the steady clock, so a change of
  // the system time does not distort it.
  if (view.last) {
    out.Family("reachmark_last_run_age_seconds", MetricType::Gauge, "Seconds since the last completed run ended.");
    out.Sample(std::chrono::duration<double>(now - view.last->finishedAt).count());
  }
  // Each process figure is optional, and one that could not be read is left out instead of being
  // reported as 0.
  if (usage.residentBytes) {
    out.Family("process_resident_memory_bytes", MetricType::Gauge, "Resident memory size in bytes.");
    out.Sample(static_cast<double>(*usage.residentBytes));
  }
  if (usage.cpuSeconds) {
    out.Family("process_cpu_seconds_total", MetricType::Counter, "Total user and system CPU time spent in seconds.");
    out.Sample(*usage.cpuSeconds);
  }
  if (usage.openFds) {
    out.Family("process_open_fds", MetricType::Gauge, "Number of open file descriptors.");
    out.Sample(static_cast<double>(*usage.openFds));
  }
  if (usage.maxFds) {
    out.Family("process_max_fds", MetricType::Gauge, "Maximum number of open file descriptors.");
    out.Sample(static_cast<double>(*usage.maxFds));
  }
  if (usage.startTimeSeconds) {
    out.Family("process_start_time_seconds", MetricType::Gauge, "Start time of the process since unix epoch in seconds.");
    out.Sample(*usage.startTimeSeconds);
  }
  return out.Take();
}

platform::HttpResponse AnswerRequest(const platform::HttpRequest& request, const ExporterView& view,
                                     std::chrono::steady_clock::time_point now,
                                     const platform::ProcessUsage& usage) {
  const bool known = request.path == "/" || request.path == "/metrics" || request.path == "/report.json";
  // The method is tested before the path, so a POST to an unknown path gets 405, not 404.
  if (request.method != "GET" && request.method != "HEAD") {
    platform::HttpResponse answer = Text(405, "only GET and HEAD\n");
    answer.headers.emplace_back("Allow", kAllow);
    return answer;
  }
  if (!known) return Text(404, "not found: try /metrics, /report.json or /\n");
  platform::HttpResponse answer;
  answer.headers.emplace_back("Cache-Control", "no-store");
  if (request.path == "/metrics") {
    answer.contentType = std::string(kPrometheusContentType);
    // The last run's metrics were rendered once, when it was published; the exporter's own are
    // rendered for each request. Before the first completed run the page holds only the latter.
    answer.body = (view.last ? view.last->metrics : std::string()) + ExporterMetrics(view, now, usage);
  } else if (request.path == "/report.json") {
    if (!view.last) {
      answer = Text(503, "no run has completed yet\n");
      answer.headers.emplace_back("Retry-After", "5");
      return answer;
    }
    answer.contentType = "application/json";
    answer.body = view.last->json;
  } else {
    answer.contentType = "text/html; charset=utf-8";
    if (view.last) {
      answer.body = view.last->page;
    } else {
      PageContext context = ExporterContext();
      context.refresh = kWaitingRefresh;
      answer.body = RenderHtmlWaitingPage(
          view.running ? "The first run is under way." : "No run has completed yet.", context);
    }
  }
  return answer;
}

platform::HttpServerOptions ExporterHttpOptions() {
  platform::HttpServerOptions options;
  options.maxRequestBytes = 16 * 1024;
  options.requestTime = std::chrono::seconds(10);
  options.writeTime = std::chrono::seconds(10);
  // Two threads serve every connection: none waits for a client (see HttpServer).
  options.threads = 2;
  // Eight addresses at their cap of 8 connections are enough to reach the total of 64.
  options.caps = platform::ConnectionCaps{/*total=*/64, /*perAddress=*/8};
  return options;
}

// Returns a copy, so a request is answered without holding the lock. The copy shares ownership of
// the last run, which therefore stays alive for that request even if RunOnce replaces it
// meanwhile.
ExporterView Exporter::View() const {
  std::lock_guard lock(mu_);
  return view_;
}

// Runs the checks once and publishes the outcome. The lock is held only to change the view, not
// during the checks or the rendering, so requests are answered meanwhile from the previous run.
// Returns false only when the run was stopped; a failed run returns true, and the loop goes on.
bool Exporter::RunOnce() {
  {
    std::lock_guard lock(mu_);
    view_.running = true;
  }
  std::optional<CompletedRun> completed;
  std::shared_ptr<PublishedRun> published;
  bool failed = false;
  try {
    ProgressLine progress;
    completed = RunChecks(options_, checks_, constants_, progress, [](const RunRecord&) {}, stop_);
    if (completed) {
      published = std::make_shared<PublishedRun>();
      published->metrics =
          RenderPrometheus(completed->record, completed->findings, kVersion, LabelsOf(options_.Labels));
      published->json = RenderJsonReport(completed->record, completed->findings, kVersion);
      published->page = ExporterPage(completed->record, completed->findings, options_.Every,
                                     std::chrono::system_clock::now(), options_.Labels);
      // The findings are moved only now, after the three renderings above have read them.
      published->findings = std::move(completed->findings);
      published->domain = completed->record.domain;
      published->startedAt = completed->record.startedAt;
      // Steady clock, to match the `now` that ExporterMetrics subtracts it from.
      published->finishedAt = std::chrono::steady_clock::now();
    }
  } catch (const std::exception& e) {
    // Out of memory or threads: the next run may find them again.
    failed = true;
    err_(fmt::format("reachmark: the run could not complete: {}\n", e.what()));
  }
  // The flag, the counters and the new run change under one lock, so no request sees a run counted
  // but not yet published. After a failure the last completed run stays in place.
  std::lock_guard lock(mu_);
  view_.running = false;
  if (!failed && !published) return false;  // stopped
  ++view_.runs;
  // A failed run counts in both: four completed runs and one failed give 5 runs and 1 failure.
  if (failed) ++view_.failures;
  if (published) view_.last = std::move(published);
  return true;
}

// Serves until a stop is requested, running the checks on the calling thread. Returns 1 when it
// cannot listen, 0 after a stop. The Listen option must be set, as it is dereferenced unchecked.
int Exporter::Run() {
  platform::InstallTerminationHandler();
  const ListenAddress& listen = *options_.Listen;
  {
    // Set before the server starts, so that even the first request sees the interval and the
    // labels.
    std::lock_guard lock(mu_);
    view_.every = options_.Every;
    view_.labels = options_.Labels;
  }
  platform::HttpServerOptions http = ExporterHttpOptions();
  // The request handler holds this by reference, so it is declared before the server and outlives
  // it.
  BasicAuth auth(options_.Web ? options_.Web->users : std::vector<WebUser>{});
  if (options_.Web) http.tls = options_.Web->tls;
  auto server = platform::HttpServer::Start(listen.host, listen.port, http,
                                            [this, &auth](const platform::HttpRequest& request) {
                                              // Credentials come before routing: a refused request
                                              // gets 401 whatever its path or method.
                                              if (!auth.Allows(request.authorization)) return Unauthorized();
                                              return AnswerRequest(request, View(), std::chrono::steady_clock::now(),
                                                                   platform::CurrentProcessUsage());
                                            });
  std::string address = shared::JoinHostPort(listen.host, std::to_string(listen.port));
  if (!server) {
    if (err_) err_(fmt::format("reachmark: cannot listen on {}: {}\n", address, server.error().Text()));
    return 1;
  }
  // Built again with the port the server reports, which is the one to show when port 0 was asked
  // for and the system chose.
  address = shared::JoinHostPort(listen.host, std::to_string((*server)->Port()));
  out_(fmt::format("serving {}://{}/metrics{}, checking {} every {}s\n", http.tls ? "https" : "http", address,
                   auth.Enabled() ? " (basic auth)" : "", options_.Domain, options_.Every.count()));

  std::mutex mu;
  std::condition_variable wake;
  // Taking the mutex before notifying matters: otherwise the notification could fall between the
  // wait's test of the stop and its sleep, and be lost until the next start was due. Declared
  // after the mutex and the condition variable, the callback is unregistered before they are
  // destroyed.
  std::stop_callback onStop(stop_, [&] {
    std::lock_guard lock(mu);
    wake.notify_all();
  });
  RunCadence cadence(options_.Every);
  while (!stop_.stop_requested()) {
    cadence.Started(RunCadence::Clock::now());
    if (!RunOnce()) break;
    cadence.Finished(RunCadence::Clock::now());
    std::unique_lock lock(mu);
    // The predicate sends a spurious wake-up back to sleep; only the next start or a stop ends the
    // wait, and the loop's condition then tells them apart.
    wake.wait_until(lock, *cadence.NextStart(), [&] { return stop_.stop_requested(); });
  }
  (*server)->Stop();
  return 0;
}

}  // namespace checker
