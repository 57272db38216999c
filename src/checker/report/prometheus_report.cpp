// The run's metrics, family by family.
#include "checker/report/prometheus_report.hpp"

#include <algorithm>
#include <map>
#include <utility>


namespace checker {

namespace {

// Keeps the fraction and the sign: 1,500,000,000 ns gives 1.5. Prometheus expects durations in
// seconds.
double Seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }
double Flag(bool b) { return b ? 1 : 0; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The labels that name a check.
MetricLabels CheckLabels(const Region& region, const ConnectivityTest& test) {
  // The three check families share this label set, so a query can join a check's success with its
  // duration. Changing a label here changes all of them and starts new series.
  return {{"region", region.Name},
          {"kind", test.Type},
          {"host", test.Host},
          {"port", std::to_string(test.Port)},
          {"proto", Lower(test.Proto)}};
}

// The pointer leads into `o` and is valid only as long as `o` is. Null means that the check
// recorded no certificate, which includes kinds of check that have none.
const CertificateFacts* CertificateOf(const ProbeOutcome& o) {
  if (const auto* https = std::get_if<HttpsFacts>(&o.facts); https != nullptr && https->certificate)
    return &*https->certificate;
  if (const auto* vpn = std::get_if<OpenVPNFacts>(&o.facts); vpn != nullptr && vpn->certificate)
    return &*vpn->certificate;
  return nullptr;
}

// Every check of the run with its region, in report order.
template <class F>
void ForEachCheck(const RunRecord& run, F f) {
  // Stops at the shorter of the two lists, so a test without an outcome gets no sample in any
  // family, as it gets no entry in the JSON document.
  for (const auto& r : run.regions)
    for (size_t i = 0; i < r.region.Tests.size() && i < r.outcomes.size(); ++i) f(r.region, r.region.Tests[i], r.Outcome(i));
}

// Walks the run once per family instead of once in all, because the exposition format wants all
// samples of a family together under its header.
void WriteChecks(MetricsWriter& out, const RunRecord& run) {
  out.Family("reachmark_check_success", MetricType::Gauge,
             "Whether the check passed (1) or failed (0); kind is https, tcp or openvpn.");
  ForEachCheck(run, [&](const Region& region, const ConnectivityTest& t, const ProbeOutcome& o) {
    out.Sample(CheckLabels(region, t), Flag(o.result.ok));
  });
  out.Family("reachmark_check_duration_seconds", MetricType::Gauge, "How long the check took, passed or failed.");
  ForEachCheck(run, [&](const Region& region, const ConnectivityTest& t, const ProbeOutcome& o) {
    out.Sample(CheckLabels(region, t), Seconds(o.elapsed));
  });
  out.Family("reachmark_check_failure", MetricType::Gauge,
             "1 for a failed check: the step it did not complete (stage) and how it failed (failure).");
  ForEachCheck(run, [&](const Region& region, const ConnectivityTest& t, const ProbeOutcome& o) {
    const auto failure = o.Failure();
    // A check without a failure gets no sample at all, not a 0, so the series of this family come
    // and go between runs.
    if (!failure) return;
    MetricLabels labels = CheckLabels(region, t);
    // An unknown stage gives an empty label, which Prometheus treats the same as an absent one.
    labels.emplace_back("stage", o.stage ? std::string(StageName(*o.stage)) : std::string());
    labels.emplace_back("failure", std::string(FailureName(*failure)));
    out.Sample(labels, 1);
  });
}

// Several checks can meet the same host and port, and two samples with equal labels would make the
// exposition invalid. The dates are therefore gathered first and written once per host and port.
void WriteCertificates(MetricsWriter& out, const RunRecord& run) {
  // The earliest end of validity seen at each host and port.
  std::map<std::pair<std::string, std::int64_t>, std::chrono::sys_seconds> expiries;
  // Remembers the order in which the keys were first met. The map alone would give them sorted by
  // host.
  std::vector<std::pair<std::string, std::int64_t>> order;
  ForEachCheck(run, [&](const Region&, const ConnectivityTest& t, const ProbeOutcome& o) {
    const CertificateFacts* cert = CertificateOf(o);
    if (cert == nullptr || !cert->expiry) return;
    auto key = std::make_pair(t.Host, t.Port);
    // emplace copies the key here, so it may be moved into `order` afterwards. If the key is
    // already there, the stored date stays and is lowered when the new one is earlier: 2000
    // followed by 1500 leaves 1500.
    const auto [it, added] = expiries.emplace(key, *cert->expiry);
    if (added)
      order.push_back(std::move(key));
    else
      it->second = std::min(it->second, *cert->expiry);
  });
  out.Family("reachmark_certificate_expiry_timestamp_seconds", MetricType::Gauge,
             "When the server's certificate stops being valid, in seconds since 1970 (the earliest at this host and "
             "port; web hosts and OpenVPN servers).");
  // at() cannot fail, because a key enters `order` only when it has just been added to `expiries`.
  for (const auto& key : order)
    out.Sample({{"host", key.first}, {"port", std::to_string(key.second)}},
               static_cast<double>(expiries.at(key).time_since_epoch().count()));
}

// Loops over the table of known codes and not over the findings, which is what gives every code a
// series. A finding whose code had no row in kFindingCodes would not show up.
void WriteFindings(MetricsWriter& out, const std::vector<Finding>& findings) {
  out.Family("reachmark_finding", MetricType::Gauge,
             "1 for each finding of the diagnosis, with its severity; 0 for every other known code, with the code's "
             "usual severity. Every code always has exactly one series.");
  // The most severe finding of each code (a diagnosis names each code once).
  auto sample = [&](std::string_view code, Severity severity, double value) {
    out.Sample({{"code", std::string(code)}, {"severity", std::string(SeverityName(severity))}}, value);
  };
  for (const FindingCodeRow& row : kFindingCodes) {
    std::optional<Severity> found;
    // std::min picks the most severe only while Severity lists its values from most to least
    // severe. Reordering that enum would change the label written here.
    for (const auto& f : findings)
      if (f.code == row.code) found = found ? std::min(*found, f.severity) : f.severity;
    sample(row.name, found.value_or(row.usualSeverity), found ? 1 : 0);
  }
}

}  // namespace

// The comparison is exact and heeds case, as label names in Prometheus do.
bool IsBuiltInLabel(std::string_view name) {
  return std::find(std::begin(kBuiltInLabels), std::end(kBuiltInLabels), name) != std::end(kBuiltInLabels);
}

void WritePrometheus(MetricsWriter& out, const RunRecord& run, const std::vector<Finding>& findings,
                     std::string_view version, const MetricLabels& labels) {
  // The writer adds these labels to each sample until they are set again, so they must be in place
  // before the first one is written.
  MetricLabels common = labels;
  common.emplace_back("domain", run.domain);
  out.SetCommonLabels(std::move(common));
  out.Family("reachmark_build_info", MetricType::Gauge, "The program's version, as a label; always 1.");
  out.Sample({{"version", std::string(version)}}, 1);
  out.Family("reachmark_run_info", MetricType::Gauge, "The domain the run checked, as a label; always 1.");
  out.Sample(1);
  out.Family("reachmark_run_timestamp_seconds", MetricType::Gauge, "When the run started, in seconds since 1970.");
  // Goes through whole milliseconds, so the value has at most three decimals: 1,700,000,000,123 ms
  // becomes 1700000000.123.
  out.Sample(static_cast<double>(
                 std::chrono::duration_cast<std::chrono::milliseconds>(run.startedAt.time_since_epoch()).count()) /
             1e3);
  out.Family("reachmark_run_duration_seconds", MetricType::Gauge, "How long the whole run took.");
  out.Sample(Seconds(run.duration));

  out.Family("reachmark_regions_success", MetricType::Gauge,
             "Whether the VPN regions were fetched (1; also when the run was told to bypass them) or not (0).");
  out.Sample(Flag(!run.regionsError));
  out.Family("reachmark_regions", MetricType::Gauge, "How many VPN regions were fetched and checked.");
  // Counts only regions with the subname "vpn". The fixed "https" and "iot" regions are in the
  // same list but do not come from the cloud.
  out.Sample(static_cast<double>(
      std::count_if(run.regions.begin(), run.regions.end(), [](const RegionRecord& r) { return r.region.Subname == "vpn"; })));
  out.Family("reachmark_public_ip_success", MetricType::Gauge, "Whether the public address was found (1) or not (0).");
  // A run without a public address record reads as 0, the same as a failed request. The slot is
  // tested before it is dereferenced.
  out.Sample(Flag(run.publicIp && run.publicIp->Ok()));
  const bool offset = run.clock && run.clock->offset.has_value();
  out.Family("reachmark_clock_success", MetricType::Gauge,
             "Whether the time server answered (1) or not (0), whatever the offset.");
  out.Sample(Flag(offset));
  out.Family("reachmark_clock_offset_seconds", MetricType::Gauge,
             "The time server's clock minus this computer's; positive when this computer is behind.");
  // Without an answer the family has no sample, because a 0 would read as a clock that is exactly
  // right.
  if (offset) out.Sample(Seconds(*run.clock->offset));

  WriteChecks(out, run);
  WriteCertificates(out, run);
  WriteFindings(out, findings);
  // Drops the domain again, so that whatever the caller writes next into `out` is not tied to this
  // run.
  out.SetCommonLabels(labels);
}

std::string RenderPrometheus(const RunRecord& run, const std::vector<Finding>& findings, std::string_view version,
                             const MetricLabels& labels) {
  MetricsWriter out;
  WritePrometheus(out, run, findings, version, labels);
  return out.Take();
}

}  // namespace checker
