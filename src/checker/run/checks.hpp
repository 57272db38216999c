#pragma once
// The checks of a run: every network access it makes, replaceable as a whole.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "checker/probes/regions.hpp"
#include "checker/report/report_model.hpp"
#include "checker/run/options.hpp"

namespace checker {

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

// What a request brought: its result, and what it saw on the way (an HTTPS
// request the server it reached or tried last, the store that accepted its
// chain and its first redirect to another host; the clock's query the ICMP
// error behind a refused datagram). The schedule adds when it ran.
template <class T>
struct Fetched {
  // A bare result, seen nothing on the way (tests and simple fakes).
  Fetched(base::Result<T> r) : result(std::move(r)) {}  // NOLINT: implicit on purpose
  base::Result<T> result;
  RequestRecord request = {};
  std::optional<IcmpReport> icmp = std::nullopt;
};

// Every network access of a run, replaceable as a whole. The real checks are
// told of a stop (Ctrl+C) by the token their maker gave them, the runner's.
struct Checks {
  std::function<Fetched<std::vector<RegionEntry>>(const Options&)> getRegions;
  std::function<Fetched<std::string>(const Options&)> getPublicIp;
  // The clock offset in nanoseconds, positive when the server is ahead.
  std::function<Fetched<std::chrono::nanoseconds>()> queryClock;
  HostProbe checkTCP;
  HostProbe checkHTTPS;
  OpenVPNProbe checkOpenVPN;
};

// Runs the probe that `test`'s type selects ("tcp", "https", "openvpn"); any
// other type fails without an error and without a probe.
ProbeOutcome DispatchTest(const Checks& checks, const ConnectivityTest& test, const ProbeHooks& hooks);

}  // namespace checker
