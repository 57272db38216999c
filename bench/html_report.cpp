// The HTML page of a large run: a run of 100 VPN regions (207 checks, 203 certificates, 207
// needs) rendered from its record and findings, as --html and the exporter's "/" do once per run.
// Goal: under 50 ms a page and under 1 MB; the page's size is the counter page_kB, and a page of
// 1 MB or more ends the benchmark with an error.
//
//   build/test/bench_html_report
#include <benchmark/benchmark.h>

#include <string>

#include "checker/report/html_report.hpp"
#include "support/sample_runs.hpp"

namespace {

void BM_HtmlReport(benchmark::State& state) {
  const auto sample = testsupport::ManyRegionsRun(static_cast<int>(state.range(0)));
  checker::PageContext context;
  context.version = "1.3.1";
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string page = checker::RenderHtmlReport(sample.run, sample.findings, context);
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_kB"] = static_cast<double>(bytes) / 1000.0;
  size_t checks = 2;  // the public address and the clock
  for (const auto& r : sample.run.regions) checks += r.outcomes.size();
  state.counters["checks"] = static_cast<double>(checks);
  if (bytes >= 1'000'000) state.SkipWithError("the page weighs 1 MB or more");
}
BENCHMARK(BM_HtmlReport)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
