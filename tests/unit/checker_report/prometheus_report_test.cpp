// The Prometheus exposition: the writer's names, escapes and refusals, and the
// run's families, with every finding code's series.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "checker/report/prometheus_report.hpp"
#include "checker/report/prometheus_writer.hpp"
#include "support/sample_runs.hpp"

namespace checker {
namespace {

using testsupport::FailingRun;
using testsupport::HealthyRun;
using testsupport::SkewedRun;

TEST(PrometheusWriter, EscapesLabelValuesAndHelp) {
  struct Case {
    std::string in, label, help;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\n", "\\\\n", "\\\\n"},  // a backslash then an n, not a line end
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
      // A stray continuation, a cut sequence, an overlong slash, a surrogate: one U+FFFD per bad byte.
      {"a\x80z", "a\xef\xbf\xbdz", "a\xef\xbf\xbdz"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"tab\there", "tab\there", "tab\there"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
  }
}

TEST(PrometheusWriter, FormatsValuesAsTheFormatReadsThem) {
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {1, "1"},
      {-0.25, "-0.25"},
      {12.345678901, "12.345678901"},
      {1e-9, "1e-09"},
      {1797253509.042, "1797253509.042"},
      {253402300799, "253402300799"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(FormatSampleValue(value), text);
    if (std::isfinite(value)) {
      EXPECT_EQ(std::stod(text), value) << text;
    }
  }
}

TEST(PrometheusWriter, ChecksNames) {
  for (const char* good : {"a", "reachmark_check_success", "_x", "a:b", "A9_"}) EXPECT_TRUE(ValidMetricName(good)) << good;
  for (const char* bad : {"", "9a", "a-b", "a b", "a.b", "é"}) EXPECT_FALSE(ValidMetricName(bad)) << bad;
  for (const char* good : {"host", "_x", "a9"}) EXPECT_TRUE(ValidLabelName(good)) << good;
  for (const char* bad : {"", "9a", "a:b", "__name__", "a-b"}) EXPECT_FALSE(ValidLabelName(bad)) << bad;
}

TEST(PrometheusWriter, WritesFamiliesWithTheirFirstSample) {
  MetricsWriter w;
  EXPECT_TRUE(w.Family("x_seconds", MetricType::Gauge, "How long.\nReally \\ long."));
  EXPECT_EQ(w.Text(), "");  // nothing until a sample comes
  EXPECT_TRUE(w.Sample({{"b", "2"}, {"a", "1\""}}, 0.5));
  EXPECT_TRUE(w.Sample({{"b", "3"}, {"a", ""}}, 1));  // an empty value is no label
  EXPECT_TRUE(w.Family("empty", MetricType::Gauge, "Never sampled."));
  EXPECT_TRUE(w.Family("runs_total", MetricType::Counter, "Runs."));
  EXPECT_TRUE(w.Sample(3));
  EXPECT_EQ(w.Text(),
            "# HELP x_seconds How long.\\nReally \\\\ long.\n# TYPE x_seconds gauge\n"
            "x_seconds{b=\"2\",a=\"1\\\"\"} 0.5\n"
            "x_seconds{b=\"3\"} 1\n"
            "# HELP runs_total Runs.\n# TYPE runs_total counter\nruns_total 3\n");
}

TEST(PrometheusWriter, RefusesWhatAScraperWouldReject) {
  MetricsWriter w;
  ASSERT_TRUE(w.Family("m", MetricType::Gauge, "M."));
  ASSERT_TRUE(w.Sample({{"a", "1"}, {"b", "2"}}, 1));
  EXPECT_FALSE(w.Sample({{"b", "2"}, {"a", "1"}}, 2));  // the same series in another order
  EXPECT_TRUE(w.Sample({{"a", "1"}}, 3));
  EXPECT_FALSE(w.Sample({{"a", "1"}, {"b", ""}}, 4));   // the same series: an empty value is no label
  EXPECT_FALSE(w.Sample({{"a", "1"}, {"a", "2"}}, 5));  // a label twice
  EXPECT_FALSE(w.Sample({{"__name__", "x"}}, 6));
  EXPECT_FALSE(w.Sample({{"bad-name", "x"}}, 7));
  EXPECT_FALSE(w.Family("m", MetricType::Gauge, "M again."));  // a family split in two
  EXPECT_FALSE(w.Sample(8));                                   // ... takes no samples either
  EXPECT_FALSE(w.Family("runs", MetricType::Counter, "A counter without _total."));
  EXPECT_FALSE(w.Family("bad name", MetricType::Gauge, "Bad."));
  EXPECT_FALSE(w.Sample(9));
  EXPECT_EQ(w.Text(), "# HELP m M.\n# TYPE m gauge\nm{a=\"1\",b=\"2\"} 1\nm{a=\"1\"} 3\n");

  MetricsWriter fresh;
  EXPECT_FALSE(fresh.Sample(1));  // no family yet
  EXPECT_EQ(fresh.Text(), "");
}

// An exposition read back: the families' HELP/TYPE lines and each sample by its line's name and
// labels, each of which must start with the run's domain (left out of the key).
struct Parsed {
  std::map<std::string, std::string> types;      // family -> gauge/counter
  std::map<std::string, int> helps;              // family -> HELP lines
  std::map<std::string, double> samples;         // "name{labels}" as written -> value
  std::vector<std::string> sampleOrder;          // the names of the samples, in order
};

Parsed Parse(const std::string& text, const std::string& domain = "example.com") {
  Parsed p;
  const std::string first = "{domain=\"" + domain + "\"";
  std::istringstream in(text);
  std::string line;
  const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
  const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (gauge|counter))");
  const std::regex sample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{.*\})? (\S+))");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, help)) {
      ++p.helps[m[1]];
    } else if (std::regex_match(line, m, type)) {
      EXPECT_EQ(p.types.count(m[1]), 0u) << line;
      p.types[m[1]] = m[2];
    } else if (std::regex_match(line, m, sample)) {
      EXPECT_EQ(p.types.count(m[1]), 1u) << "a sample before its TYPE line: " << line;
      std::string labels = m[2];
      EXPECT_TRUE(labels.starts_with(first)) << "no domain first: " << line;
      if (labels == first + "}") labels.clear();
      else if (labels.starts_with(first + ",")) labels = "{" + labels.substr(first.size() + 1);
      EXPECT_EQ(p.samples.count(std::string(m[1]) + labels), 0u) << line;
      p.samples[std::string(m[1]) + labels] = std::stod(m[3]);
      p.sampleOrder.push_back(m[1]);
    } else {
      ADD_FAILURE() << "not a line of the format: " << line;
    }
  }
  return p;
}

TEST(PrometheusReport, HealthyRunHasEveryFamilyWithHelpAndType) {
  const auto s = HealthyRun();
  const std::string text = RenderPrometheus(s.run, s.findings, "1.3.1");
  ASSERT_TRUE(text.ends_with("\n"));
  const Parsed p = Parse(text);
  const char* families[] = {
      "reachmark_build_info",          "reachmark_run_info",          "reachmark_run_timestamp_seconds",
      "reachmark_run_duration_seconds", "reachmark_regions_success",  "reachmark_regions",
      "reachmark_public_ip_success",   "reachmark_clock_success",     "reachmark_clock_offset_seconds",
      "reachmark_check_success",       "reachmark_check_duration_seconds",
      "reachmark_certificate_expiry_timestamp_seconds", "reachmark_finding",
  };
  for (const char* f : families) {
    EXPECT_EQ(p.types.count(f), 1u) << f;
    EXPECT_EQ(p.helps.count(f) ? p.helps.at(f) : 0, 1) << f;
  }
  // No failure series when nothing failed, so no header either.
  EXPECT_EQ(p.types.count("reachmark_check_failure"), 0u);
  // Every family's samples in one block.
  for (size_t i = 2; i < p.sampleOrder.size(); ++i)
    if (p.sampleOrder[i] == p.sampleOrder[i - 2]) {
      EXPECT_EQ(p.sampleOrder[i - 1], p.sampleOrder[i]);
    }

  EXPECT_EQ(p.samples.at("reachmark_build_info{version=\"1.3.1\"}"), 1);
  EXPECT_EQ(p.samples.at("reachmark_run_info"), 1);
  EXPECT_DOUBLE_EQ(p.samples.at("reachmark_run_timestamp_seconds"), 1797253509.042);
  EXPECT_DOUBLE_EQ(p.samples.at("reachmark_run_duration_seconds"), 12.345678901);
  EXPECT_EQ(p.samples.at("reachmark_regions_success"), 1);
  EXPECT_EQ(p.samples.at("reachmark_regions"), 2);
  EXPECT_EQ(p.samples.at("reachmark_public_ip_success"), 1);
  EXPECT_EQ(p.samples.at("reachmark_clock_success"), 1);
  EXPECT_DOUBLE_EQ(p.samples.at("reachmark_clock_offset_seconds"), 0.25);
  const std::string udp = "{region=\"eu\",kind=\"openvpn\",host=\"vpn-eu.example.com\",port=\"1194\",proto=\"udp\"}";
  EXPECT_EQ(p.samples.at("reachmark_check_success" + udp), 1);
  EXPECT_DOUBLE_EQ(p.samples.at("reachmark_check_duration_seconds" + udp), 0.9);
  EXPECT_EQ(p.samples.at("reachmark_check_success{region=\"iot\",kind=\"tcp\",host=\"broker.example.com\","
                         "port=\"8883\",proto=\"tcp\"}"),
            1);
  // 2026-12-14T13:05:09Z and 90 days.
  EXPECT_EQ(p.samples.at("reachmark_certificate_expiry_timestamp_seconds{host=\"pairing.example.com\",port=\"443\"}"),
            1797253509.0 + 90 * 86400);
  EXPECT_EQ(p.samples.at("reachmark_certificate_expiry_timestamp_seconds{host=\"vpn-us.example.com\",port=\"1194\"}"),
            1797253509.0 + 300 * 86400);
  // 5 web and broker checks and 4 VPN checks; 3 web and 4 VPN certificates.
  EXPECT_EQ(std::count(p.sampleOrder.begin(), p.sampleOrder.end(), "reachmark_check_success"), 9);
  EXPECT_EQ(std::count(p.sampleOrder.begin(), p.sampleOrder.end(), "reachmark_certificate_expiry_timestamp_seconds"),
            7);
  // The domain is on every series (Parse checked each): two runs' files never clash.
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')),
            p.sampleOrder.size() + 2 * p.types.size());
}

TEST(PrometheusReport, ASitesLabelsComeFirstOnEverySeries) {
  const auto s = HealthyRun();
  const std::string site = "store \"12\"";
  const std::string text = RenderPrometheus(s.run, s.findings, "1", {{"site", site}, {"zone", "b"}});
  std::istringstream in(text);
  size_t samples = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) continue;
    ++samples;
    EXPECT_NE(line.find("{site=\"store \\\"12\\\"\",zone=\"b\",domain=\"example.com\""), std::string::npos) << line;
  }
  EXPECT_EQ(samples, Parse(RenderPrometheus(s.run, s.findings, "1")).sampleOrder.size());
  // A writer's own samples after the run's carry the site's labels, not the domain.
  MetricsWriter w;
  WritePrometheus(w, s.run, s.findings, "1", {{"site", "a"}});
  ASSERT_TRUE(w.Family("reachmark_runs_total", MetricType::Counter, "Runs."));
  ASSERT_TRUE(w.Sample(2));
  EXPECT_TRUE(w.Text().ends_with("\nreachmark_runs_total{site=\"a\"} 2\n")) << w.Text();
}

TEST(PrometheusReport, BuiltInLabels) {
  for (const char* name : {"domain", "region", "code", "severity", "job", "instance"})
    EXPECT_TRUE(IsBuiltInLabel(name)) << name;
  for (const char* name : {"site", "Domain", "store"}) EXPECT_FALSE(IsBuiltInLabel(name)) << name;
}

// The series of reachmark_finding, code -> (severity, value), checking that each code has exactly one.
std::map<std::string, std::pair<std::string, double>> FindingSeries(const std::string& text) {
  std::map<std::string, std::pair<std::string, double>> out;
  const std::regex line(R"re(reachmark_finding\{domain="[^"]*",code="([^"]*)",severity="([a-z]*)"\} (\S+))re");
  std::istringstream in(text);
  std::string l;
  std::smatch m;
  while (std::getline(in, l))
    if (std::regex_match(l, m, line)) {
      EXPECT_TRUE(out.emplace(m[1], std::make_pair(m[2], std::stod(m[3]))).second) << l;
    }
  return out;
}

TEST(PrometheusReport, EveryFindingCodeHasOneSeriesAndTheRunsFindingsAreOne) {
  // The healthy run: all_clear 1, every other code 0 with its usual severity.
  const auto healthy = HealthyRun();
  auto series = FindingSeries(RenderPrometheus(healthy.run, healthy.findings, "1"));
  ASSERT_EQ(series.size(), std::size(kFindingCodes));
  for (const FindingCodeRow& row : kFindingCodes) {
    const auto& [severity, value] = series.at(std::string(row.name));
    EXPECT_EQ(value, row.code == FindingCode::AllClear ? 1 : 0) << row.name;
    EXPECT_EQ(severity, SeverityName(row.usualSeverity)) << row.name;
  }
  EXPECT_EQ(series.at("all_clear").first, "info");

  // A finding with a severity other than its code's usual one carries its own, in the code's one series.
  auto skewed = SkewedRun();
  series = FindingSeries(RenderPrometheus(skewed.run, skewed.findings, "1"));
  ASSERT_EQ(series.size(), std::size(kFindingCodes));
  EXPECT_EQ(series.at("clock_skew"), std::make_pair(std::string("blocking"), 1.0));
  EXPECT_EQ(series.at("all_clear"), std::make_pair(std::string("info"), 0.0));
  int ones = 0;
  for (const auto& [code, s] : series) ones += s.second == 1;
  EXPECT_EQ(ones, 1);

  // Every code found: each once, a repeated code at its worst.
  auto failing = FailingRun();
  failing.findings.push_back(Finding{FindingCode::UdpBlocked, Severity::Warning, "", {}, ""});
  series = FindingSeries(RenderPrometheus(failing.run, failing.findings, "1"));
  ASSERT_EQ(series.size(), std::size(kFindingCodes));
  for (const auto& [code, s] : series) EXPECT_EQ(s.second, code == "all_clear" ? 0 : 1) << code;
  EXPECT_EQ(series.at("udp_blocked").first, "blocking");
}

TEST(PrometheusReport, FailedChecksSayWhereAndHow) {
  const auto s = FailingRun();
  const std::string text = RenderPrometheus(s.run, s.findings, "1.3.1");
  const Parsed p = Parse(text);
  EXPECT_EQ(p.samples.at("reachmark_regions_success"), 0);
  EXPECT_EQ(p.samples.at("reachmark_regions"), 2);
  EXPECT_EQ(p.samples.at("reachmark_public_ip_success"), 0);
  EXPECT_EQ(p.samples.at("reachmark_clock_success"), 0);
  EXPECT_EQ(p.types.count("reachmark_clock_offset_seconds"), 0u);  // no offset, no series

  // Every failure code and every stage shows.
  for (FailureCode code : kFailureCodes)
    EXPECT_NE(text.find(fmt::format(",failure=\"{}\"}} 1\n", FailureName(code))), std::string::npos) << FailureName(code);
  for (Stage stage : {Stage::Resolve, Stage::Connect, Stage::OpenVPNReset, Stage::TLSHandshake, Stage::Certificate,
                      Stage::KeyExchange, Stage::PushReply, Stage::DataKeys})
    EXPECT_NE(text.find(fmt::format(",stage=\"{}\",", StageName(stage))), std::string::npos) << StageName(stage);
  // The sixth check: OpenVPN over TCP, 0.6 s, stopped at the key exchange by a time-out.
  const std::string timeout = "{region=\"many\",kind=\"openvpn\",host=\"timeout.example.com\",port=\"1005\",proto=\"tcp\"";
  EXPECT_EQ(p.samples.at("reachmark_check_success" + timeout + "}"), 0);
  EXPECT_DOUBLE_EQ(p.samples.at("reachmark_check_duration_seconds" + timeout + "}"), 0.6);
  EXPECT_EQ(p.samples.at("reachmark_check_failure" + timeout + ",stage=\"key_exchange\",failure=\"timeout\"}"), 1);
  // A check that failed without a stage has no stage label.
  EXPECT_EQ(p.samples.at("reachmark_check_failure{region=\"many\",kind=\"gopher\",host=\"odd.example.com\",port=\"80\","
                         "proto=\"tcp\",failure=\"other\"}"),
            1);
  // Passed checks have no failure series.
  EXPECT_EQ(text.find("reachmark_check_failure{domain=\"example.com\",region=\"twice\",kind=\"openvpn\",host=\"vpn-twice.example.com\","
                      "port=\"443\""),
            std::string::npos);

  // A failed check's certificate still shows (the expired one).
  EXPECT_EQ(p.samples.at("reachmark_certificate_expiry_timestamp_seconds{host=\"tls_expired.example.com\","
                         "port=\"1009\"}"),
            1797253509.0 - 3 * 86400);

  // The region's name, escaped and made UTF-8.
  EXPECT_NE(text.find("reachmark_check_success{domain=\"example.com\",region=\"we\\\"ird\\\\na\\nme\xef\xbf\xbd\xef\xbf\xbd( \xe2\x82\xac\","
                      "kind=\"openvpn\",host=\"vpn-x\\\"y\\\\z.example.com\",port=\"1194\",proto=\"udp\"} 0\n"),
            std::string::npos);

  // The test listed twice gives one series of each family: the first one's (failed).
  const std::string twice = "{region=\"twice\",kind=\"openvpn\",host=\"vpn-twice.example.com\",port=\"1194\",proto=\"udp\"}";
  EXPECT_EQ(p.samples.at("reachmark_check_success" + twice), 0);
  EXPECT_EQ(p.samples.at("reachmark_check_duration_seconds" + twice), 1);
}

TEST(PrometheusReport, CertificatesGiveTheEarliestExpiryPerHostAndPort) {
  auto s = HealthyRun();
  // A second test of pairing.example.com:443 (another region) whose certificate ends sooner.
  auto extra = s.run.regions[0];
  extra.region.Name = "again";
  auto& facts = std::get<HttpsFacts>(extra.outcomes[0]->facts);
  facts.certificate->expiry = *facts.certificate->expiry - std::chrono::days(80);
  s.run.regions.push_back(extra);
  const Parsed p = Parse(RenderPrometheus(s.run, s.findings, "1"));
  EXPECT_EQ(p.samples.at("reachmark_certificate_expiry_timestamp_seconds{host=\"pairing.example.com\",port=\"443\"}"),
            1797253509.0 + 10 * 86400);
  EXPECT_EQ(std::count(p.sampleOrder.begin(), p.sampleOrder.end(), "reachmark_certificate_expiry_timestamp_seconds"),
            7);
}

TEST(PrometheusReport, TheExporterAddsFamiliesToTheSameWriter) {
  const auto s = HealthyRun();
  MetricsWriter w;
  WritePrometheus(w, s.run, s.findings, "1");
  EXPECT_EQ(w.Text(), RenderPrometheus(s.run, s.findings, "1"));
  EXPECT_FALSE(w.Family("reachmark_finding", MetricType::Gauge, "again"));  // taken by the run
  EXPECT_TRUE(w.Family("reachmark_runs_total", MetricType::Counter, "Runs completed."));
  EXPECT_TRUE(w.Sample(2));
  EXPECT_TRUE(w.Text().ends_with("# TYPE reachmark_runs_total counter\nreachmark_runs_total 2\n"));
}

}  // namespace
}  // namespace checker
