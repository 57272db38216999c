/*
 * Brings up a test's servers through shell scripts and runs programs against them. Up checks the
 * namespaces and the test root, makes the work directory and hands the options to env-up.sh; the
 * destructor runs env-down.sh on the same directory. That directory is the shared state: the
 * setters write the cloud's answers into it, CloudRequests reads the request log from it, and
 * RunProgram keeps the program's standard error there.
 */
#include "support/e2e_env.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "support/build_paths.hpp"
#include "support/netns.hpp"
#include "support/openvpn_server.hpp"

namespace testsupport {

// Doubled braces in the format stand for single ones in the JSON. Values go in unescaped, so names
// and hosts must hold no quotes or backslashes. An empty list gives {"regions":[]}.
std::string RegionsBody(const std::vector<RegionAnswer>& regions) {
  std::string body = R"({"regions":[)";
  for (size_t i = 0; i < regions.size(); ++i) {
    const auto& r = regions[i];
    if (i > 0) body += ",";
    body += fmt::format(R"({{"name":"{}","primary":{{"host":"{}","port":{}}},"fallback":{{"host":"{}","port":{}}}}})",
                        r.name, r.primary_host, r.primary_port, r.fallback_host, r.fallback_port);
  }
  return body + "]}";
}

std::filesystem::path E2EEnv::ReachmarkPath() {
  // A variable that is set but empty counts as unset.
  if (const char* program = std::getenv("REACHMARK_E2E_PROGRAM"); program != nullptr && *program != '\0')
    return program;
  return LinuxReachmarkPath();
}

std::filesystem::path E2EEnv::LinuxReachmarkPath() {
  return BinaryDir() / "e2e" / "build" / "reachmark";
}

bool E2EEnv::WindowsProgram() { return ReachmarkPath().extension() == ".exe"; }

// The last word, "_", fills $0 of sh -c, so the program and arguments appended after the wrapper
// become exactly "$@". The steps are joined with &&, so the program does not start when the folder
// or its mount fails.
std::vector<std::string> E2EEnv::NoNetworkWrapper() {
  if (!WindowsProgram()) return {"unshare", "--net", "--"};
  // A private folder for the wineserver's socket only (the checkout may live below /tmp): below
  // TMPDIR for Debian's Wine, /tmp/.wine-UID for Wine's own; one folder serves both.
  return {"unshare", "--net", "--mount", "--", "sh", "-c",
          "d=/tmp/.wine-$(id -u) && mkdir -p $d && mount -t tmpfs -o mode=0700 tmpfs $d && TMPDIR=$d exec \"$@\"",
          "_"};
}

std::vector<std::string> E2EEnv::ReachmarkCommand() {
  if (WindowsProgram()) return {"wine", ReachmarkPath().string()};
  return {ReachmarkPath().string()};
}
std::filesystem::path E2EEnv::PKIDir() { return BinaryDir() / "e2e" / "pki"; }

// Defaults of scripts/e2e/constants.sh, which the e2e build and env-up.sh use.
std::string E2EEnv::NTPServer() { return "ntp.reachmark-e2e.test"; }
std::string E2EEnv::WebHostA() { return "www.reachmark-e2e.test"; }
std::string E2EEnv::WebHostB() { return "eu.reachmark-e2e.test"; }

namespace {
std::filesystem::path WorkParent() {
  auto parent = BinaryDir() / "e2e" / "work";
  std::filesystem::create_directories(parent);
  return parent;
}
}  // namespace

E2EEnv::E2EEnv(E2EEnvOptions options)
    : options_(std::move(options)), dir_(std::make_unique<TempDir>("env-", WorkParent())) {}

base::Result<std::unique_ptr<E2EEnv>> E2EEnv::Up(const E2EEnvOptions& options) {
  if (auto s = RequirePrivateNetworkNamespace(); !s) return s.error();
  if (auto s = RequirePrivateMountNamespace(); !s) return s.error();
  if (!std::filesystem::exists(PKIDir() / "ca.key"))
    return base::Error::New(fmt::format("{} has no test root: build the target e2e_reachmark first", PKIDir().string()));
  std::unique_ptr<E2EEnv> env(new E2EEnv(options));
  // The options travel as NAME=value words before the command that env runs. The lab's words come
  // later, so one that repeats a name wins; each needs its "=", or env would take it for the
  // command to run.
  std::vector<std::string> command = {"env", "E2E_REGIONS=" + options.regions,
                                      "E2E_WEB_B_ISSUER_ORG=" + options.webHostBIssuerOrganisation,
                                      "PKI_NOT_AFTER=" + options.certificatesNotAfter};
  if (!options.net.empty()) command.push_back("E2E_NET=" + options.net);
  command.insert(command.end(), options.lab.begin(), options.lab.end());
  command.insert(command.end(), {"bash", (E2EScriptsDir() / "env-up.sh").string(), env->WorkDir().string(),
                                 options.domain, PKIDir().string()});
  auto r = RunCommandOk(command);
  if (!r) return r.error();
  // Set only after env-up.sh succeeded, so the destructor does not run env-down.sh for an
  // environment that never came up.
  env->up_ = true;
  return env;
}

// The body runs before dir_ is destroyed, so the work directory is still there for env-down.sh.
E2EEnv::~E2EEnv() {
  if (up_) (void)RunCommand({"bash", (E2EScriptsDir() / "env-down.sh").string(), WorkDir().string()});
}

std::string E2EEnv::CAPem() const { return ReadFile(WorkDir() / "pki" / "ca.crt"); }

// Each temporary stream closes at the end of its statement, so both files are written out when
// this returns.
void E2EEnv::SetRegionsAnswer(int status, const std::string& body) {
  std::ofstream(WorkDir() / "cloud" / "regions.status") << status;
  std::ofstream(WorkDir() / "cloud" / "regions.body", std::ios::binary) << body;
}

void E2EEnv::SetPublicIpAnswer(int status, const std::string& body) {
  std::ofstream(WorkDir() / "cloud" / "myip.status") << status;
  std::ofstream(WorkDir() / "cloud" / "myip.body", std::ios::binary) << body;
}

std::vector<std::string> E2EEnv::CloudRequests() const {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(WorkDir() / "cloud" / "requests.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

base::Result<CommandResult> E2EEnv::RunReachmark(const std::vector<std::string>& args,
                                                 const std::vector<std::string>& wrapper) const {
  return RunProgram(ReachmarkCommand(), args, wrapper);
}

base::Result<CommandResult> E2EEnv::RunProgram(const std::vector<std::string>& command,
                                               const std::vector<std::string>& args,
                                               const std::vector<std::string>& wrapper) const {
  // One file per environment, truncated by each run, so two runs in the same environment must not
  // overlap.
  auto err_file = WorkDir() / "reachmark.stderr";
  // bash takes the first word after the script as $0 and the rest as "$@", so exec runs wrapper,
  // command and arguments unchanged, with no quoting needed. For {"wine", "x.exe"} without a
  // wrapper, $0 is wine. The redirection covers the wrapper's standard error too.
  std::vector<std::string> argv{"bash", "-c", "exec \"$0\" \"$@\" 2>\"$ERR_FILE\""};
  argv.insert(argv.begin(), {"env", "ERR_FILE=" + err_file.string()});
  argv.insert(argv.end(), wrapper.begin(), wrapper.end());
  argv.insert(argv.end(), command.begin(), command.end());
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCommand(argv);
  if (!r) return r.error();
  r->error_output = ReadFile(err_file);
  return r;
}

base::Status E2EEnv::StopOpenVPN(const std::string& region, const std::string& proto) const {
  // Servers go by region and protocol: "eu" and "udp" name vpn-eu-udp.
  auto r = RunCommandOk({"bash", (E2EScriptsDir() / "openvpn-server.sh").string(), "stop", (WorkDir() / "pki").string(),
                         "vpn-" + region + "-" + proto});
  if (!r) return r.error();
  return base::Ok();
}

}  // namespace testsupport
