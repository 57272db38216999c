// The program: the runner wired to the real probes, the build's constants and the standard streams.
#include "checker/run/program.hpp"

#include <cstdlib>
#include <stop_token>
#include <string>
#include <vector>

#include "checker/build_constants.hpp"
#include "checker/probes/clock_check.hpp"
#include "checker/probes/https_probe.hpp"
#include "checker/probes/openvpn_probe.hpp"
#include "checker/probes/public_ip.hpp"
#include "checker/probes/regions.hpp"
#include "checker/probes/tcp_probe.hpp"
#include "checker/run/runner.hpp"
#include "ovcore/config/config.hpp"
#include "platform/console.hpp"
#include "platform/interrupt.hpp"
#include "platform/process.hpp"

namespace checker {

namespace {

// A request's result with where it went.
template <class T>
Fetched<T> WithTrace(Fetched<T> fetched, HttpTrace trace) {
  fetched.request.remoteAddress = std::move(trace.remoteAddress);
  fetched.request.trustStore = trace.trustStore;
  fetched.request.redirectHost = std::move(trace.redirectHost);
  fetched.request.redirectFromVerifiedServer = trace.redirectFromVerifiedServer;
  return fetched;
}

}  // namespace

int Main(int argc, char** argv) {
  platform::IgnoreBrokenPipe();
  platform::UseBinaryStandardStreams();
  Environment env{[](const char* name) -> const char* { return std::getenv(name); }, platform::StdoutIsTerminal(),
                  platform::StderrIsTerminal(), platform::StderrColumns()};
  if (env.stdoutIsTerminal || env.stderrIsTerminal) platform::EnableVirtualTerminal();

  // Every write reaches standard output at once.
  Output out = [](std::string_view text) { platform::WriteStandardOutput(text); };
  Output err = [](std::string_view text) { platform::WriteStandardError(text); };

  // Ctrl+C: no check starts any more, and those running end at once (a tunnel being brought up
  // is closed); the runner then erases the status line and returns 130. The callback only
  // flags: everything that waits watches the token.
  std::stop_source stop;
  platform::InterruptCallback onCtrlC([&stop] { stop.request_stop(); });
  // SIGTERM does the same where its handling is installed (the exporter does; a one-shot run
  // keeps SIGTERM's default effect).
  platform::TerminationCallback onTerm([&stop] { stop.request_stop(); });
  const std::stop_token token = stop.get_token();

  Checks checks;
  checks.getRegions = [token](const Options& o) -> Fetched<std::vector<RegionEntry>> {
    HttpOptions http;
    http.stop = token;
    HttpTrace trace;
    auto regions = getRegions(ServiceBaseURL(o.Domain), http, &trace);
    return WithTrace(Fetched<std::vector<RegionEntry>>(std::move(regions)), std::move(trace));
  };
  checks.getPublicIp = [token](const Options& o) -> Fetched<std::string> {
    HttpOptions http;
    http.stop = token;
    HttpTrace trace;
    auto address = getPublicIp(ServiceBaseURL(o.Domain), http, &trace);
    return WithTrace(Fetched<std::string>(std::move(address)), std::move(trace));
  };
  checks.queryClock = [token] {
    NtpOptions ntp;
    ntp.server = std::string(build::kNTPServer);
    ntp.stop = token;
    NtpTrace trace;
    Fetched<std::chrono::nanoseconds> fetched = QueryClockOffset(ntp, &trace);
    fetched.icmp = std::move(trace.icmp);
    return fetched;
  };
  checks.checkTCP = [token](const std::string& host, std::int64_t port) {
    TcpProbeOptions options;
    options.stop = token;
    return ProbeTCP(host, port, options);
  };
  checks.checkHTTPS = [token](const std::string& host, std::int64_t port) {
    HttpsProbeOptions options;
    options.stop = token;
    return ProbeHTTPS(host, port, options);
  };
  checks.checkOpenVPN = [token](const std::string& host, std::int64_t port, const std::string& proto,
                                const ProbeHooks& hooks) {
    OpenVPNProbeOptions options = DefaultOpenVPNProbeOptions();
    options.onStage = hooks.onStage;
    options.logPrefix = hooks.logPrefix;
    options.stop = token;
    return ProbeOpenVPN(host, port, proto, options);
  };

  Constants constants{std::string(build::kNTPServer), std::string(build::kWebHostA), std::string(build::kWebHostB)};
  const int status = Runner(out, env, std::move(checks), std::move(constants), err, token).Run(argc, argv);
  // The process ends without exit handlers (platform::EndProcess): the log's last count lines now.
  ovcore::config::FlushStdErrLog();
  return status;
}

}  // namespace checker
