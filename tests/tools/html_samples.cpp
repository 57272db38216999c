// Writes the hand-built sample runs as HTML pages, <name>.html in the folder given, for a person
// (or a browser) to look at without a lab: a healthy run, one with every kind of failure, a
// skewed clock, hostile network text and a run of 100 VPN regions.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "checker/report/diagnosis/diagnosis.hpp"
#include "checker/report/html_report.hpp"
#include "support/sample_runs.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argc > 0 ? argv[0] : "html_samples");
    return 2;
  }
  auto samples = testsupport::SampleRuns();
  samples.push_back(testsupport::HostileRun());
  samples.push_back(testsupport::ManyRegionsRun(100));
  for (auto& s : samples) {
    // The pages show what the diagnosis says of each run.
    s.findings = checker::Diagnose(s.run);
    checker::PageContext context;
    context.version = "1.3.1";
    const std::filesystem::path path = std::filesystem::path(argv[1]) / (s.name + ".html");
    std::ofstream out(path, std::ios::binary);
    out << checker::RenderHtmlReport(s.run, s.findings, context);
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
      return 1;
    }
  }
  return 0;
}
