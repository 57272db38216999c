// The program: the runner wired to the real probes, the build's constants and the standard streams.
#include "checker/run/program.hpp"

#include <cstdlib>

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
#include "platform/process.hpp"

namespace checker {

int Main(int argc, char** argv) {
  platform::IgnoreBrokenPipe();
  platform::UseBinaryStandardStreams();
  Environment env{[](const char* name) -> const char* { return std::getenv(name); }, platform::StdoutIsTerminal(),
                  platform::StderrIsTerminal(), platform::StderrColumns()};
  if (env.stdoutIsTerminal || env.stderrIsTerminal) platform::EnableVirtualTerminal();

  // Every write reaches standard output at once.
  Output out = [](std::string_view text) { platform::WriteStandardOutput(text); };
  Output err = [](std::string_view text) { platform::WriteStandardError(text); };

  Checks checks;
  checks.getRegions = [](const Options& o) { return getRegions(ServiceBaseURL(o.Domain)); };
  checks.getPublicIp = [](const Options& o) { return getPublicIp(ServiceBaseURL(o.Domain)); };
  checks.queryClock = [] {
    NtpOptions ntp;
    ntp.server = std::string(build::kNTPServer);
    return QueryClockOffset(ntp);
  };
  checks.checkTCP = [](const std::string& host, std::int64_t port) { return ProbeTCP(host, port); };
  checks.checkHTTPS = [](const std::string& host, std::int64_t port) { return ProbeHTTPS(host, port); };
  checks.checkOpenVPN = [](const std::string& host, std::int64_t port, const std::string& proto,
                           const ProbeHooks& hooks) {
    OpenVPNProbeOptions options = DefaultOpenVPNProbeOptions();
    options.onStage = hooks.onStage;
    options.logPrefix = hooks.logPrefix;
    return ProbeOpenVPN(host, port, proto, options);
  };

  Constants constants{std::string(build::kNTPServer), std::string(build::kWebHostA), std::string(build::kWebHostB)};
  const int status = Runner(out, env, std::move(checks), std::move(constants), err).Run(argc, argv);
  // The process ends without exit handlers (platform::EndProcess): the log's last count lines now.
  ovcore::config::FlushStdErrLog();
  return status;
}

}  // namespace checker
