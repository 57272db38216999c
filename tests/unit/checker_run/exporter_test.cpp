// The exporter: when its runs start (an injected clock), what each request gets, and the loop
// with fake checks behind a real server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "checker/report/prometheus_writer.hpp"
#include "checker/run/exporter.hpp"
#include "support/loopback_http.hpp"
#include "checker/run/runner.hpp"
#include "support/sample_runs.hpp"

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace checker {
namespace {

using namespace std::chrono_literals;
using Clock = RunCadence::Clock;

// ---- the cadence -------------------------------------------------------------------------------

TEST(RunCadence, FirstRunAtOnceThenOneIntervalAfterEachStartNeverTwoAtOnce) {
  // The cadence reads no clock itself: each call is handed a time, so the test moves through hours
  // without sleeping. The 1000 s offset only keeps t0 away from the clock's epoch; the checks use
  // differences from t0.
  const Clock::time_point t0 = Clock::time_point() + 1000s;
  RunCadence cadence(30s);
  EXPECT_TRUE(cadence.Due(t0));
  cadence.Started(t0);
  // While a run is under way nothing is due, however late it gets.
  EXPECT_FALSE(cadence.Due(t0 + 1h));
  // The next start depends on when the run ends as well as when it began, so it has no value until
  // Finished is called.
  EXPECT_FALSE(cadence.NextStart().has_value());
  cadence.Finished(t0 + 4s);
  // The interval counts from the start, not the end: 0 + 30 = 30 s, where counting from the end
  // would give 34 s. The two checks below fix the boundary: 29 s is too early, exactly 30 s is
  // due.
  EXPECT_EQ(cadence.NextStart(), t0 + 30s);
  EXPECT_FALSE(cadence.Due(t0 + 29s));
  EXPECT_TRUE(cadence.Due(t0 + 30s));
  // A start a little late: the next counts from it.
  cadence.Started(t0 + 31s);
  cadence.Finished(t0 + 32s);
  // 31 + 30 = 61 s, not 60: there is no fixed grid of start times, so a late start shifts the ones
  // after it.
  EXPECT_EQ(cadence.NextStart(), t0 + 61s);
}

TEST(RunCadence, ARunLongerThanTheIntervalIsFollowedAtOnceWithoutCatchingUp) {
  const Clock::time_point t0 = Clock::time_point() + 1000s;
  RunCadence cadence(10s);
  cadence.Started(t0);
  cadence.Finished(t0 + 95s);  // nine intervals missed
  // The next start is the later of start plus interval (10 s) and the end of the run (95 s), so
  // here it is the end itself.
  EXPECT_EQ(cadence.NextStart(), t0 + 95s);
  cadence.Started(t0 + 95s);
  cadence.Finished(t0 + 96s);
  // One run, not nine to catch up: the next is an interval after its start.
  EXPECT_EQ(cadence.NextStart(), t0 + 105s);
  // Had the missed intervals been kept as a debt, a run would already be due here. The count
  // restarted at 95 s, so 95 + 10 = 105 s is the first time that is.
  EXPECT_FALSE(cadence.Due(t0 + 104s));
}

// ---- the requests ------------------------------------------------------------------------------

const auto kNow = std::chrono::steady_clock::time_point() + std::chrono::seconds(1'800'000);
// Two clocks with unrelated epochs: ages are measured on the steady clock, dates on the page come
// from the wall clock. This value is 2027-01-15T08:00:00Z, which the dates expected from the page
// further down are counted from.
const auto kWallNow = std::chrono::system_clock::time_point() + std::chrono::seconds(1'800'000'000);

// Builds the view an exporter has after a finished run. The metrics and JSON are short fixed texts
// so that tests can compare them byte for byte, while the page is rendered by ExporterPage from
// the sample. The run began 60 s before now and ended 42 s before it; the metrics test expects
// that 42 as the age and the one failure set here.
ExporterView Published(const testsupport::SampleRun& sample, std::uint64_t runs) {
  auto run = std::make_shared<PublishedRun>();
  run->metrics = "# HELP reachmark_x A run's family.\n# TYPE reachmark_x gauge\nreachmark_x 1\n";
  run->json = "{\"schema\": \"reachmark.report/1\"}\n";
  run->findings = sample.findings;
  run->domain = sample.run.domain;
  run->startedAt = kWallNow - 60s;
  run->finishedAt = kNow - 42s;
  // The run's end is given twice, once on each clock: finishedAt is kNow - 42s for the age, and
  // the page gets kWallNow - 42s. Change both together.
  run->page = ExporterPage(sample.run, sample.findings, 30s, kWallNow - 42s);
  ExporterView view;
  view.last = std::move(run);
  view.runs = runs;
  view.failures = 1;
  view.every = 30s;
  return view;
}

// In order: resident bytes, CPU seconds, open descriptors, their limit, and the start time in Unix
// seconds, as the metrics test reads them back. The halves show that fractions survive the
// formatting.
const platform::ProcessUsage kUsage{123456789, 2.5, 17, 1024, 1700000000.5};

// Calls the request handler directly, with no socket. The time and the process figures are
// arguments, so the same view gives the same answer each time.
platform::HttpResponse Ask(const ExporterView& view, const std::string& method, const std::string& path) {
  return AnswerRequest({method, path, {}}, view, kNow, kUsage);
}

// Gives the first header whose name matches exactly, case included, or "" when there is none.
// Callers use "" to mean absent, so an empty header value would look the same to them.
std::string HeaderOf(const platform::HttpResponse& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "";
}

TEST(ExporterRequests, MethodsAndPaths) {
  const ExporterView view = Published(testsupport::HealthyRun(), 3);
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  // The method is judged before the path: PATCH on the unknown /nope is 405, not 404. Both are
  // compared exactly, so "get" is refused like any other method, and a trailing slash or upper
  // case makes a path unknown.
  const Case cases[] = {
      {"GET", "/metrics", 200},      {"HEAD", "/metrics", 200},     {"GET", "/report.json", 200},
      {"HEAD", "/report.json", 200}, {"GET", "/", 200},             {"HEAD", "/", 200},
      {"GET", "/metrics/", 404},     {"GET", "/favicon.ico", 404},  {"GET", "/../etc/passwd", 404},
      {"GET", "", 404},              {"GET", "/METRICS", 404},      {"POST", "/metrics", 405},
      {"PUT", "/", 405},             {"DELETE", "/report.json", 405}, {"OPTIONS", "/", 405},
      {"PATCH", "/nope", 405},       {"TRACE", "/metrics", 405},    {"get", "/metrics", 405},
  };
  for (const auto& c : cases) {
    const auto r = Ask(view, c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status == 405) {
      EXPECT_EQ(HeaderOf(r, "Allow"), "GET, HEAD") << c.method << " " << c.path;
    } else {
      EXPECT_EQ(HeaderOf(r, "Allow"), "") << c.method << " " << c.path;
    }
  }
  EXPECT_EQ(Ask(view, "GET", "/metrics").contentType, kPrometheusContentType);
  EXPECT_EQ(Ask(view, "GET", "/report.json").contentType, "application/json");
  EXPECT_EQ(Ask(view, "GET", "/report.json").body, view.last->json);
  // At this level HEAD carries the full body of GET; the handler does not drop it.
  EXPECT_EQ(Ask(view, "HEAD", "/metrics").body, Ask(view, "GET", "/metrics").body);
}

TEST(ExporterRequests, MetricsAreTheLastRunsThenTheExportersOwn) {
  const ExporterView view = Published(testsupport::HealthyRun(), 3);
  const std::string body = Ask(view, "GET", "/metrics").body;
  // This must stop the test on failure: the substr below cuts at the length of the run's metrics,
  // and without that prefix the rest would be no separate part, or the cut would throw.
  ASSERT_TRUE(body.starts_with(view.last->metrics)) << body;
  const std::string own = body.substr(view.last->metrics.size());
  EXPECT_NE(own.find("# TYPE reachmark_runs_total counter\nreachmark_runs_total 3\n"), std::string::npos) << own;
  // The newline in front ties the name to the start of a line, and the one behind ends the value,
  // so a count of 10 or a mention in a HELP text cannot match.
  EXPECT_NE(own.find("\nreachmark_run_failures_total 1\n"), std::string::npos) << own;
  EXPECT_NE(own.find("\nreachmark_run_in_progress 0\n"), std::string::npos) << own;
  EXPECT_NE(own.find("\nreachmark_run_interval_seconds 30\n"), std::string::npos) << own;
  // The age at the scrape's time: it ended 42 s before it.
  EXPECT_NE(own.find("\nreachmark_last_run_age_seconds 42\n"), std::string::npos) << own;
  EXPECT_NE(own.find("\nprocess_resident_memory_bytes 123456789\n"), std::string::npos) << own;
  EXPECT_NE(own.find("\nprocess_cpu_seconds_total 2.5\n"), std::string::npos) << own;
  EXPECT_NE(own.find("\nprocess_open_fds 17\n"), std::string::npos) << own;
  EXPECT_NE(own.find("\nprocess_max_fds 1024\n"), std::string::npos) << own;
  EXPECT_NE(own.find("\nprocess_start_time_seconds 1700000000.5\n"), std::string::npos) << own;
  // Later, older.
  const std::string later = AnswerRequest({"GET", "/metrics", {}}, view, kNow + 100s, kUsage).body;
  // 42 + 100 = 142: the age is worked out for each request from the run's end, not stored when the
  // run is published.
  EXPECT_NE(later.find("\nreachmark_last_run_age_seconds 142\n"), std::string::npos);
}

TEST(ExporterRequests, TheSitesLabelsAreOnEveryOwnSeries) {
  ExporterView view = Published(testsupport::HealthyRun(), 3);
  view.labels = {{"site", "store 12"}, {"region_group", "north"}};
  const std::string own = ExporterMetrics(view, kNow, kUsage);
  size_t samples = 0;
  std::istringstream lines(own);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#")) continue;
    ++samples;
    // The braces are part of the search, so these two labels must be the only ones, in the order
    // they were given.
    EXPECT_TRUE(line.find("{site=\"store 12\",region_group=\"north\"} ") != std::string::npos) << line;
  }
  // Five series about the runs and five about the process. The count also keeps the loop above
  // from passing on empty output; adding a series means raising it.
  EXPECT_EQ(samples, 10u) << own;
}

TEST(ExporterRequests, Unauthorized) {
  const auto r = Unauthorized();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(HeaderOf(r, "WWW-Authenticate"), "Basic realm=\"reachmark\", charset=\"UTF-8\"");
  EXPECT_EQ(r.body.find("report"), std::string::npos);
}

TEST(ExporterRequests, BeforeTheFirstRunOnlyTheExportersOwnSeries) {
  // view.last stays empty here, so each answer below has to be made without a run to read from.
  ExporterView view;
  view.running = true;
  view.every = 300s;
  const auto metrics = Ask(view, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  // No family of a run, and no age without a run.
  for (const char* absent : {"reachmark_check_", "reachmark_finding", "reachmark_build_info", "reachmark_last_run_age"})
    EXPECT_EQ(metrics.body.find(absent), std::string::npos) << absent;
  EXPECT_NE(metrics.body.find("\nreachmark_runs_total 0\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("\nreachmark_run_in_progress 1\n"), std::string::npos);
  const auto report = Ask(view, "GET", "/report.json");
  EXPECT_EQ(report.status, 503);
  // Any value will do, since HeaderOf gives "" only for a missing or empty header.
  EXPECT_NE(HeaderOf(report, "Retry-After"), "");
  // The page says so, reloads itself soon and links the others.
  for (const bool running : {true, false}) {
    view.running = running;
    const auto page = Ask(view, "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find(running ? "<h1>The first run is under way.</h1>" : "<h1>No run has completed yet.</h1>"),
              std::string::npos)
        << page.body;
    // Five seconds although the interval is 300 s: before the first run the page does not wait a
    // whole interval to show a result.
    EXPECT_NE(page.body.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
    EXPECT_NE(page.body.find("href=\"/metrics\""), std::string::npos);
    EXPECT_EQ(page.body.find("data-check="), std::string::npos);
  }
  view.running = true;
  // A system that gives no figures: no process families at all.
  const std::string bare = AnswerRequest({"GET", "/metrics", {}}, view, kNow, {}).body;
  EXPECT_EQ(bare.find("process_"), std::string::npos);
}

// "/" is the last run's page: the HTML report, reloading itself at the run interval, naming the
// next run and linking the metrics and the JSON document.
TEST(ExporterRequests, ThePageIsTheLastRunsReportLinkingBoth) {
  auto sample = testsupport::HealthyRun();
  // The domain and the finding between them hold the five characters that HTML gives a meaning: <
  // > & " and '. They must come out as entities, both in text and in quotes.
  sample.run.domain = "a<b>.example";
  sample.findings = {{FindingCode::UdpBlocked, Severity::Warning, "UDP <script>alert(1)</script> & \"more\"", {}, "Open 'it'"}};
  const ExporterView view = Published(sample, 1);
  const auto page = Ask(view, "GET", "/");
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, view.last->page);
  EXPECT_EQ(Ask(view, "HEAD", "/").body, page.body);
  EXPECT_NE(page.body.find("<a href=\"/metrics\">Metrics</a><a href=\"/report.json\">Last report (JSON)</a>"),
            std::string::npos);
  EXPECT_NE(page.body.find("<meta http-equiv=\"refresh\" content=\"30\">"), std::string::npos);
  EXPECT_NE(page.body.find("<b>a&lt;b&gt;.example</b>"), std::string::npos);
  EXPECT_NE(page.body.find("UDP &lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;more&quot;"), std::string::npos);
  EXPECT_NE(page.body.find("Open &#39;it&#39;"), std::string::npos);
  EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.body.find("data-verdict=\"worse\""), std::string::npos);
  for (const auto& r : sample.run.regions)
    for (const auto& t : r.region.Tests)
      EXPECT_NE(page.body.find("data-check=\"" + CheckLabel(r.region, t) + "\""), std::string::npos);
}

// The next run starts one interval after the last one started, or at once when the run took
// longer than that.
TEST(ExporterRequests, ThePageNamesTheNextRun) {
  auto sample = testsupport::HealthyRun();
  sample.run.startedAt = kWallNow;
  const std::string soon = ExporterPage(sample.run, sample.findings, 300s, kWallNow + 12s);
  EXPECT_NE(soon.find("Next run <time data-local datetime=\"2027-01-15T08:05:00.000Z\">"), std::string::npos);
  // The page is made 400 s after the start, past the 300 s interval, so the next run is named for
  // that moment: 08:00:00 + 400 s = 08:06:40. The earlier page, made after 12 s, names 08:00:00 +
  // 300 s = 08:05:00.
  const std::string late = ExporterPage(sample.run, sample.findings, 300s, kWallNow + 400s);
  EXPECT_NE(late.find("Next run <time data-local datetime=\"2027-01-15T08:06:40.000Z\">"), std::string::npos);
  EXPECT_NE(late.find("This page reloads itself every 5 min."), std::string::npos);
}

#if !defined(_WIN32)

// ---- the loop, with fake checks and a real server ---------------------------------------------

using testsupport::Get;

// Polls `condition` every 10 ms until it holds or `bound` passed.
template <class F>
bool Eventually(F condition, std::chrono::seconds bound = 30s) {
  // The bound is looked at only after the condition has failed, so the condition is tried at least
  // once, and one that turns true late still counts. A slow condition can stretch the wait past
  // the bound.
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);  // the poll interval
  }
  return true;
}

TEST(ExporterLoop, RunsAtOnceAndAgainNeverTwoAtOnceAndAnswersScrapesDuringARun) {
  // The checks: the public-address check of the second run waits until the test lets it go.
  std::mutex mu;
  // Works in both directions under mu: a check announces that it has started, and the test
  // announces the release.
  std::condition_variable changed;
  int started = 0;
  int running = 0;
  int mostAtOnce = 0;
  bool release = false;
  Checks checks;
  checks.getRegions = [](const Options&) -> Fetched<std::vector<RegionEntry>> {
    return base::Result<std::vector<RegionEntry>>(std::vector<RegionEntry>{});
  };
  // Counts runs by its own calls, so it relies on being called once per run. While the second call
  // waits, mu is free but running stays at 1, so an overlapping run would raise mostAtOnce to 2.
  checks.getPublicIp = [&](const Options&) -> Fetched<std::string> {
    std::unique_lock lock(mu);
    const int run = ++started;
    ++running;
    mostAtOnce = std::max(mostAtOnce, running);
    changed.notify_all();
    if (run == 2) changed.wait(lock, [&] { return release; });
    --running;
    return base::Result<std::string>(std::string("203.0.113.7"));
  };
  checks.queryClock = []() -> base::Result<std::chrono::nanoseconds> { return std::chrono::nanoseconds(0); };
  checks.checkTCP = [](const std::string&, std::int64_t) { return ProbeOutcome(CheckResult::Success()); };
  checks.checkHTTPS = checks.checkTCP;
  checks.checkOpenVPN = [](const std::string&, std::int64_t, const std::string&, const ProbeHooks&) {
    return ProbeOutcome(CheckResult::Success());
  };
  Options options;
  options.Domain = "loop.test";
  options.BypassRegions = true;
  options.Jobs = 4;
  // Port 0 lets the system choose a free port; the test learns it from the line the exporter
  // prints.
  options.Listen = ListenAddress{"127.0.0.1", 0};
  options.Every = 1s;
  const Constants constants{"ntp.test", "a.test", "b.test"};

  std::mutex outMu;
  std::string out, err;
  std::stop_source stop;
  int status = -1;
  // Run blocks until it is stopped, so it gets its own thread. status needs no lock because the
  // test reads it only after join.
  std::thread exporter([&] {
    status = Exporter(
                 options, checks, constants,
                 [&](std::string_view s) {
                   std::lock_guard lock(outMu);
                   out += s;
                 },
                 [&](std::string_view s) {
                   std::lock_guard lock(outMu);
                   err += s;
                 },
                 stop.get_token())
                 .Run();
  });
  int port = 0;
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(outMu);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("serving http://127\\.0\\.0\\.1:([0-9]+)/metrics"))) return false;
    // The match holds iterators into out, so the number has to be read before the lock is released
    // and the exporter can append again.
    port = std::stoi(m[1]);
    return true;
  })) << out << err;
  EXPECT_NE(port, 0);

  // The first run completes; the second starts about a second later and hangs.
  ASSERT_TRUE(Eventually([&] { return Get(port, "/metrics").find("\nreachmark_runs_total 1\n") != std::string::npos; }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return started == 2; }));
  }
  // While it hangs, scrapes are answered from the first run.
  for (int i = 0; i < 20; ++i) {
    const std::string metrics = Get(port, "/metrics");
    EXPECT_NE(metrics.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(metrics.find("\nreachmark_run_in_progress 1\n"), std::string::npos);
    EXPECT_NE(metrics.find("reachmark_public_ip_success{domain=\"loop.test\"} 1\n"), std::string::npos);
    // The counter covers completed runs only, so the hanging second run shows in the progress
    // gauge and not here.
    EXPECT_NE(metrics.find("\nreachmark_runs_total 1\n"), std::string::npos);
  }
  EXPECT_NE(Get(port, "/report.json").find("\"domain\": \"loop.test\""), std::string::npos);
  // No third run starts while the second is under way, however long it takes.
  {
    std::unique_lock lock(mu);
    // Two seconds are two intervals, time enough for a third run to begin if the cadence allowed
    // it. wait_for gives the predicate's value at the timeout, so false means none did.
    EXPECT_FALSE(changed.wait_for(lock, 2s, [&] { return started > 2; }));
    // Set under mu, so the waiting check cannot test the flag, miss the change and then sleep
    // through the notification.
    release = true;
  }
  changed.notify_all();
  // Reaching three needs the second run to finish and a further one to start and complete, so the
  // loop goes on after the long run.
  ASSERT_TRUE(Eventually([&] { return Get(port, "/metrics").find("\nreachmark_runs_total 3\n") != std::string::npos; }));
  stop.request_stop();
  exporter.join();
  EXPECT_EQ(status, 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(mostAtOnce, 1);
  // The server is gone with it.
  EXPECT_EQ(Get(port, "/metrics"), "");
}

TEST(ExporterLoop, APortInUseIsOneLineAndStatusOne) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port stays zero, so bind takes any free loopback port, and getsockname below reads back
  // which one. The socket stays open until Run has returned, which keeps the port occupied.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  const int port = ntohs(a.sin_port);

  Options options;
  options.Domain = "busy.test";
  options.Listen = ListenAddress{"127.0.0.1", static_cast<std::uint16_t>(port)};
  Checks checks;
  const Constants constants{"ntp.test", "a.test", "b.test"};
  std::string out, err;
  // The empty stop token can never ask for a stop, so Run has to return on its own when it cannot
  // listen.
  const int status = Exporter(
                         options, checks, constants, [&](std::string_view s) { out += s; },
                         [&](std::string_view s) { err += s; }, {})
                         .Run();
  close(fd);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "reachmark: cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use\n");
}

#endif

}  // namespace
}  // namespace checker
