// Writes the hand-built sample runs as Prometheus expositions, <name>.prom in
// the folder given, for promtool to check (scripts/check-prometheus.sh).
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "checker/report/prometheus_report.hpp"
#include "support/sample_runs.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argc > 0 ? argv[0] : "prometheus_samples");
    return 2;
  }
  for (const auto& s : testsupport::SampleRuns()) {
    const std::filesystem::path path = std::filesystem::path(argv[1]) / (s.name + ".prom");
    std::ofstream out(path, std::ios::binary);
    out << checker::RenderPrometheus(s.run, s.findings, "1.3.1");
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
      return 1;
    }
  }
  return 0;
}
