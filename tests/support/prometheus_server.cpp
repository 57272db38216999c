// A test's Prometheus server.
#include "support/prometheus_server.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "support/loopback_http.hpp"

namespace testsupport {

using namespace std::chrono_literals;

// Runs a Prometheus process on loopback and asks it for query results. The constructor writes the
// configuration into the test's folder and spawns the server; Ready then polls until it answers,
// which should come before the first Query. Query turns a result into a map from label text to
// value, and Holds and Show work with such maps. The destructor stops the process.
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    // The deadline is checked between attempts, so the condition runs at least once and a slow
    // call can overrun the bound.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(250ms);  // the poll interval
  }
  return true;
}

std::string Show(const std::map<std::string, double>& series) {
  std::string s;
  for (const auto& [labels, v] : series) s += fmt::format("  {{{}}} {}\n", labels, v);
  return s;
}

PrometheusServer::PrometheusServer(const std::string& config, int port, const std::map<std::string, std::string>& files)
    : port_(port), dir_("reachmark-prometheus-") {
  // The extra files and the configuration are written before the spawn, since Prometheus loads
  // them at startup.
  for (const auto& [name, text] : files) std::ofstream(dir_.Path() / name) << text;
  std::ofstream(dir_.Path() / "prometheus.yml") << config;
  auto p = ChildProcess::Spawn({"prometheus", "--config.file=" + (dir_.Path() / "prometheus.yml").string(),
                                "--storage.tsdb.path=" + (dir_.Path() / "data").string(),
                                fmt::format("--web.listen-address=127.0.0.1:{}", port)},
                               dir_.Path() / "prometheus.log");
  EXPECT_TRUE(p) << p.error().Text();
  // After a failed spawn process_ stays empty, and stopping it in the destructor does nothing.
  if (p) process_ = std::move(*p);
}

PrometheusServer::~PrometheusServer() { process_.Stop(); }

bool PrometheusServer::Ready() {
  return Eventually([this] { return Get(port_, "/-/ready").find(" 200 ") != std::string::npos; }, 60s);
}

// A failed request and a query without matches both give an empty map.
std::map<std::string, double> PrometheusServer::Query(const std::string& query) {
  auto r = RunCommand({"curl", "-sS", "-G", "--data-urlencode", "query=" + query,
                       fmt::format("http://127.0.0.1:{}/api/v1/query", port_)});
  std::map<std::string, double> series;
  if (!r || r->exit_status != 0) return series;
  // With exceptions off, bad JSON yields a discarded value, which the is_object check below
  // rejects.
  const auto doc = nlohmann::json::parse(r->output, nullptr, false);
  if (!doc.is_object() || doc.value("status", "") != "success") return series;
  for (const auto& s : doc["data"]["result"]) {
    std::string labels;
    // Labels come in key order, so {job="x", region="eu", instance="a"} becomes
    // "instance=a,region=eu". Series that differ only in name or job share a key, and the last one
    // wins.
    for (const auto& [name, value] : s["metric"].items())
      if (name != "__name__" && name != "job") labels += (labels.empty() ? "" : ",") + name + "=" + value.get<std::string>();
    // A sample is a pair of timestamp and value, with the value sent as a string.
    series[labels] = std::stod(s["value"][1].get<std::string>());
  }
  return series;
}

bool PrometheusServer::Holds(const std::string& query, double value, size_t count) {
  const auto series = Query(query);
  // The count is compared first, so missing or extra series fail even when the values match.
  if (series.size() != count) return false;
  for (const auto& [labels, v] : series)
    if (v != value) return false;
  return true;
}

std::string PrometheusServer::Log() const { return ReadFile(dir_.Path() / "prometheus.log"); }

}  // namespace testsupport
