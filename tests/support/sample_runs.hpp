#pragma once
// Run records built by hand, with the findings a diagnosis could give them:
// one where everything passed and one with every kind of failure, for the
// renderers' tests and for the exposition files that promtool checks.
#include <string>
#include <vector>

#include "checker/report/finding.hpp"
#include "checker/report/report_model.hpp"

namespace testsupport {

struct SampleRun {
  std::string name;  // a file-name stem: "healthy", "failing", ...
  checker::RunRecord run;
  std::vector<checker::Finding> findings;
};

// Domain example.com, started 2026-12-14T13:05:09.042Z: the two fixed regions
// and two VPN regions, every check passed with its certificate, the clock
// 0.25 s ahead; the one finding all_clear.
SampleRun HealthyRun();

// Every failure code and every stage on some check, of every kind; the
// public address, the clock and the regions request failed; label values
// with backslashes, double quotes, line ends and bytes that are not UTF-8;
// one test listed twice; every finding code but all_clear.
SampleRun FailingRun();

// The healthy run with the clock 4000 s behind, which makes one web host's
// certificate fail on its dates; the one finding clock_skew, blocking.
SampleRun SkewedRun();

// The three above.
std::vector<SampleRun> SampleRuns();

}  // namespace testsupport
