#pragma once
// The run: banner, command line, regions, public address, clock and every
// test, written as the coloured report as results arrive, or as one JSON
// document at the end.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "checker/build_constants.hpp"
#include "checker/options.hpp"
#include "checker/regions.hpp"
#include "checker/report_model.hpp"
#include "checker/style.hpp"
#include "checker/text_report.hpp"

namespace checker {

// The program's version text (the project's version, see build_constants.hpp).
inline const std::string_view& kVersion = build::kVersion;

// What a probe may do while it runs besides returning its outcome.
struct ProbeHooks {
  // Called, from any thread, each time the probe completes a step.
  std::function<void(Stage reached)> onStage;
  // Put before each line the probe's engine logs ("" when it needs none).
  std::string logPrefix;
};

// A probe of one host and port (TCP connect, TLS handshake).
using HostProbe = std::function<ProbeOutcome(const std::string& host, std::int64_t port)>;
// The OpenVPN probe: brings a client tunnel up against host:port over `proto`
// ("tcp", anything else means UDP).
using OpenVPNProbe = std::function<ProbeOutcome(const std::string& host, std::int64_t port, const std::string& proto,
                                                const ProbeHooks& hooks)>;

// Every network access of a run, replaceable as a whole.
struct Checks {
  std::function<base::Result<std::vector<RegionEntry>>(const Options&)> getRegions;
  std::function<base::Result<std::string>(const Options&)> getPublicIp;
  // The clock offset in nanoseconds, positive when the server is ahead.
  std::function<base::Result<std::chrono::nanoseconds>()> queryClock;
  HostProbe checkTCP;
  HostProbe checkHTTPS;
  OpenVPNProbe checkOpenVPN;
};

// Runs the probe that `test`'s type selects ("tcp", "https", "openvpn"); any
// other type fails without an error and without a probe.
ProbeOutcome DispatchTest(const Checks& checks, const ConnectivityTest& test, const ProbeHooks& hooks);

// The build's fixed names that appear in the report or the catalogue.
struct Constants {
  std::string ntpServer;
  std::string webHostA;
  std::string webHostB;
};

class Runner {
 public:
  using Clock = std::chrono::steady_clock;

  // `err` receives the status line; without it none is drawn.
  Runner(Output out, Environment env, Checks checks, Constants constants, Output err = nullptr)
      : out_(std::move(out)),
        err_(std::move(err)),
        env_(std::move(env)),
        checks_(std::move(checks)),
        constants_(std::move(constants)) {}

  // Runs the program once; returns the exit status: 0, or -1 after a
  // command-line error. With --jobs N the checks run up to N at a time and the
  // report is still written in order, growing from the top. A status line on
  // standard error follows the run when that is a terminal and the report
  // does not show the progress itself (with --jobs above 1, or --json).
  int Run(int argc, char** argv);

 private:
  void Write(std::string_view text) const { out_(text); }

  Output out_;
  Output err_;
  Environment env_;
  Checks checks_;
  Constants constants_;
};

}  // namespace checker
