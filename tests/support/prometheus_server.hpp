#pragma once
// A Prometheus server of a test (Debian's prometheus) with a configuration and a data folder of
// its own, and the answers of its query API.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

class PrometheusServer {
 public:
  // Starts prometheus on 127.0.0.1:port with `config` as its prometheus.yml; `files` are
  // written beside it first (rule files, a password file), by name.
  PrometheusServer(const std::string& config, int port, const std::map<std::string, std::string>& files = {});
  ~PrometheusServer();

  // Polls /-/ready for up to a minute.
  bool Ready();
  // The instant vector of `query` now: each series' labels as "name=value,..." (its name and job
  // left out) and its value; empty when the query failed.
  std::map<std::string, double> Query(const std::string& query);
  // True when `query` gives exactly `series` series and each has `value`.
  bool Holds(const std::string& query, double value, size_t series);
  std::string Log() const;
  const std::filesystem::path& Dir() const { return dir_.Path(); }

 private:
  int port_;
  TempDir dir_;
  ChildProcess process_;
};

// Polls `condition` every 250 ms until it holds or `bound` passed.
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds bound);

// The series of a Query as lines, for messages and the test's log.
std::string Show(const std::map<std::string, double>& series);

}  // namespace testsupport
