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

// The markup a hostile peer would send, as a certificate's subject, issuer and common name, a
// region's name, a host name and an error text carry it in HostileRun: it opens a script, an
// image whose error handler runs script, and closes the table it lands in.
extern const char* const kHostileText;

// The healthy run where the network's texts are hostile markup (kHostileText): the first web
// host's certificate (subject, common name, issuer, chain end), a VPN region's name and host,
// and a failed test's error text; its findings are the diagnosis's.
SampleRun HostileRun();

// The healthy run with `regions` VPN regions (vpn-r<N>.example.com, UDP 1194 and TCP 443, every
// check passed with its certificate, the checks spread over the run's 30 s); its findings are
// the diagnosis's.
SampleRun ManyRegionsRun(int regions);

}  // namespace testsupport
