#pragma once
// A real OpenVPN 2.6 server (Debian's openvpn, run in server mode only) for integration tests.
//
// The server asks for no client certificate and checks user name and password with a script
// whose verdict the test chooses; it offers AES-256-GCM and AES-128-GCM on the data channel,
// refuses compression and uses no tls-auth/tls-crypt. Its certificate is issued by a test root
// made in the test's directory, beside an unrelated second root for "wrong CA" cases. The config
// and the PKI come from scripts/e2e/openvpn-server.sh and scripts/e2e/pki.sh, which the
// end-to-end environment uses too.
//
// Tests run inside a private network namespace (see netns.hpp); the server listens on loopback.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "support/process.hpp"

namespace testsupport {

struct OpenVPNServerOptions {
  std::string proto = "udp";        // "udp" or "tcp"
  std::string host = "127.0.0.1";   // a loopback address to listen on
  uint16_t port = 0;                // 0: a free port is picked
  bool accept_credentials = false;  // the credential script's first verdict (see SetAcceptCredentials)
  int verb = 4;                     // OpenVPN's log verbosity; 7 shows the options-string warnings
  std::vector<std::string> extra_config;  // more config lines, appended as they are
  std::string name;  // file stem of the server's files in the directory; default "<proto>-<port>"

  // A UDP or TCP server on `host`, port `port` (0: a free one), rejecting credentials.
  static OpenVPNServerOptions Udp(std::string host = "127.0.0.1", uint16_t port = 0) {
    OpenVPNServerOptions o;
    o.proto = "udp";
    o.host = std::move(host);
    o.port = port;
    return o;
  }
  static OpenVPNServerOptions Tcp(std::string host = "127.0.0.1", uint16_t port = 0) {
    OpenVPNServerOptions o = Udp(std::move(host), port);
    o.proto = "tcp";
    return o;
  }
};

// Makes the test PKI in `dir` unless it is there already: ca.crt/ca.key (the root the servers'
// certificates chain to) and wrong-ca.crt/wrong-ca.key (an unrelated root).
base::Status MakeTestPKI(const std::filesystem::path& dir);

// Issues <dir>/<name>.crt and <dir>/<name>.key, signed by <dir>/ca.crt, for the given DNS names.
base::Status IssueServerCert(const std::filesystem::path& dir, const std::string& name,
                             const std::vector<std::string>& dns_names);

class OpenVPNServer {
 public:
  // Makes the PKI in `dir` if needed, writes the server's config there, starts openvpn and waits
  // up to `ready_within` until its log shows "Initialization Sequence Completed". Errors: the
  // openssl or openvpn command failing (with its output), or openvpn not becoming ready in time
  // (with its log).
  static base::Result<std::unique_ptr<OpenVPNServer>> Start(
      const std::filesystem::path& dir, OpenVPNServerOptions options,
      std::chrono::milliseconds ready_within = std::chrono::seconds(10));

  // Stops the server and reaps it.
  ~OpenVPNServer();
  OpenVPNServer(const OpenVPNServer&) = delete;
  OpenVPNServer& operator=(const OpenVPNServer&) = delete;

  const std::string& Host() const { return options_.host; }
  uint16_t Port() const { return options_.port; }
  const std::string& Proto() const { return options_.proto; }  // "udp" or "tcp"
  const std::string& Name() const { return options_.name; }
  pid_t Pid() const { return pid_; }

  std::string CAPem() const;          // PEM of the root the server's certificate chains to
  std::string WrongCAPem() const;     // PEM of an unrelated root
  std::string ServerCertPem() const;  // PEM of the server's own certificate
  std::filesystem::path LogPath() const;
  std::string LogText() const;  // the server's log so far

  // Waits up to `within` until the log contains `needle`; false when it did not (or the server
  // ended first).
  bool WaitForLog(std::string_view needle, std::chrono::milliseconds within = std::chrono::seconds(10));

  // Sets the verdict of the credential script for every later authentication.
  void SetAcceptCredentials(bool accept);
  // The user names and passwords the credential script was given, oldest first.
  std::vector<std::pair<std::string, std::string>> Credentials() const;

  // True while openvpn runs.
  bool Running();
  // Stops openvpn (SIGTERM, SIGKILL after 5 s) and reaps it. Idempotent.
  void Stop();

 private:
  OpenVPNServer(std::filesystem::path dir, OpenVPNServerOptions options)
      : dir_(std::move(dir)), options_(std::move(options)) {}

  std::filesystem::path dir_;
  OpenVPNServerOptions options_;
  ChildProcess process_;
  pid_t pid_ = -1;
};

// Directory of the shell helpers shared with the end-to-end environment (scripts/e2e).
std::filesystem::path E2EScriptsDir();

}  // namespace testsupport
