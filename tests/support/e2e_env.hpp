#pragma once
// The end-to-end environment around one test: everything reachmark talks to, on loopback,
// brought up by scripts/e2e/env-up.sh and torn down by scripts/e2e/env-down.sh (see there for
// the hosts, addresses and services).
//
// Tests run as root inside private network and mount namespaces (see netns.hpp); the bind
// mounts over /etc/hosts, /etc/nsswitch.conf and the trust bundle stay private to them.
//
// The program under test is a reachmark of its own, the target reachmark_e2e: the test build's
// libraries linked into <build>/e2e/build/reachmark with the test root (<build>/e2e/pki, made by
// scripts/e2e/build-reachmark.sh --pki) embedded as the cloud's root; the environment issues
// every server certificate from that root.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

// One VPN region of a regions answer: its name, its primary (UDP) and its fallback (TCP) endpoint.
struct RegionAnswer {
  std::string name;
  std::string primary_host;
  int primary_port = 0;
  std::string fallback_host;
  int fallback_port = 0;
};

// The regions service's body listing `regions`, in order (see E2EEnv::SetRegionsAnswer).
std::string RegionsBody(const std::vector<RegionAnswer>& regions);

struct E2EEnvOptions {
  std::string domain = "cloud.test";
  std::string regions = "eu";  // blank-separated region names; each gets vpn-<name>.<domain>
  // When not empty: the second fixed web host's certificate comes from an intermediate CA of this
  // organisation (UTF-8 welcome), "C=CH,O=<it>,CN=<it> Issuing CA", which the host sends too.
  std::string webHostBIssuerOrganisation;
  // The lab's settings for env-up.sh, "E2E_LAB_...=value" each (see there): a bad network.
  std::vector<std::string> lab;
  // When not empty: every web host's and OpenVPN server's certificate ends its validity at this
  // moment, as an ASN.1 GeneralizedTime (e.g. "99991231235959Z"), instead of 30 days from now.
  std::string certificatesNotAfter;
  // When not empty ("10.77"): the servers on A.B.x.y instead of 127.0.x.y (env-up.sh's E2E_NET),
  // for programs in other namespaces that reach this one over a link; the caller puts A.B.0.0/16
  // on an interface here first.
  std::string net;
};

class E2EEnv {
 public:
  // Checks the namespaces, then runs env-up.sh in a fresh work directory below <build>/e2e/work
  // (so that a crashed test leaves nothing outside the build directory). Errors: not in private
  // namespaces, the e2e build's PKI missing (build the target e2e_reachmark), env-up.sh failing
  // (with its output; it has undone its partial work then).
  static base::Result<std::unique_ptr<E2EEnv>> Up(const E2EEnvOptions& options = E2EEnvOptions());
  // Runs env-down.sh: every process stopped, every bind mount removed, the work directory deleted.
  ~E2EEnv();
  E2EEnv(const E2EEnv&) = delete;
  E2EEnv& operator=(const E2EEnv&) = delete;

  const std::filesystem::path& WorkDir() const { return dir_->Path(); }
  const std::string& Domain() const { return options_.domain; }
  std::string CAPem() const;  // the test root, which the e2e reachmark embeds

  // The fake cloud's next answers (read at every request).
  void SetRegionsAnswer(int status, const std::string& body);
  void SetPublicIpAnswer(int status, const std::string& body);
  // Requests the fake cloud and web hosts got so far, one "HOST GET PATH" per request.
  std::vector<std::string> CloudRequests() const;

  // Runs the e2e reachmark with `args`; its standard output is in `output`, its standard error in
  // `error_output`. A non-empty `wrapper` is a command that runs the program given after it, for
  // instance {"unshare", "--net", "--"} for a network namespace of its own.
  base::Result<CommandResult> RunReachmark(const std::vector<std::string>& args,
                                           const std::vector<std::string>& wrapper = {}) const;
  // The same for another program's command (for instance the Linux build's reachmark, when the
  // program under test is the Windows one).
  base::Result<CommandResult> RunProgram(const std::vector<std::string>& command, const std::vector<std::string>& args,
                                         const std::vector<std::string>& wrapper = {}) const;

  // Stops the OpenVPN server of `region` for `proto` ("udp" or "tcp"), so that its endpoint is
  // dead. Errors: the stop script failing (with its output).
  base::Status StopOpenVPN(const std::string& region, const std::string& proto) const;
  // The certificate the environment issued for the web host `host` (PEM file).
  std::filesystem::path WebCertPath(const std::string& host) const { return WorkDir() / "pki" / (host + ".crt"); }

  // The program under test: the e2e build's reachmark, or the program that the environment
  // variable REACHMARK_E2E_PROGRAM names (the Windows build's reachmark.exe, for instance).
  static std::filesystem::path ReachmarkPath();
  // The e2e build's own reachmark, whatever REACHMARK_E2E_PROGRAM says.
  static std::filesystem::path LinuxReachmarkPath();
  // The command that runs it: the path itself, or for a Windows program ("*.exe") Wine and the
  // path.
  static std::vector<std::string> ReachmarkCommand();
  static bool WindowsProgram();
  // A wrapper (see RunReachmark) that runs the program in a network namespace of its own with
  // not even loopback up. Wine does a program's socket work in its wineserver, which a program
  // started in the same mount namespace would share with the programs outside; so for a Windows
  // program the wrapper also gives it a private folder for the servers' sockets (TMPDIR and
  // /tmp/.wine-UID), and a server of its own starts.
  static std::vector<std::string> NoNetworkWrapper();
  // The PKI directory of the e2e build, holding the root it embeds.
  static std::filesystem::path PKIDir();
  // Values of the build and the environment (scripts/e2e/constants.sh).
  static std::string NTPServer();
  static std::string WebHostA();
  static std::string WebHostB();

 private:
  explicit E2EEnv(E2EEnvOptions options);
  E2EEnvOptions options_;
  std::unique_ptr<TempDir> dir_;
  bool up_ = false;
};

}  // namespace testsupport
