#pragma once
// The run as Prometheus metrics: the text exposition format 0.0.4, for
// node_exporter's (or the Windows exporter's) textfile collector and for the
// exporter's /metrics.
//
// One series per check (success, duration, and how a failed one failed), the
// public-address, clock and regions requests, every certificate's end of
// validity, and one series per finding code, always all of them, so that an
// alert on a code never sees its series vanish. While the run has no finding
// of a code (value 0), its series carries the code's usual severity, so that
// it keeps its labels when the finding comes with that severity; a finding of
// the run carries its own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checker/report/finding.hpp"
#include "checker/report/prometheus_writer.hpp"
#include "checker/report/report_model.hpp"

namespace checker {

// The labels that Reachmark's own series carry (and `job` and `instance`, which a scraper
// sets): --label cannot take these names.
inline constexpr std::string_view kBuiltInLabels[] = {"domain", "region", "kind",    "host", "port",  "proto",
                                                      "stage",  "failure", "code",   "severity", "version",
                                                      "job",    "instance"};
bool IsBuiltInLabel(std::string_view name);

// Writes the run's families into `out`, each with its HELP and TYPE lines. Every sample carries
// `labels` (a site's --label), then the run's domain, then its own: so that the files of two
// runs (two domains) that one textfile collector reads never hold the same series. `out`'s
// common labels are left as `labels`.
void WritePrometheus(MetricsWriter& out, const RunRecord& run, const std::vector<Finding>& findings,
                     std::string_view version, const MetricLabels& labels = {});

// The run's families as one exposition.
std::string RenderPrometheus(const RunRecord& run, const std::vector<Finding>& findings, std::string_view version,
                             const MetricLabels& labels = {});

}  // namespace checker
