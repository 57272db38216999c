/*
 * Runs a real openvpn process as a server for tests, with its certificates and configuration made
 * by the shell scripts. Start settles port and name first, since file names follow from them, then
 * makes the PKI and the configuration, spawns the process and waits until its log reports
 * readiness. One directory holds the state shared with the scripts and the process; the server's
 * files there begin with its name, and the accessors read them afresh at each call. The process is
 * stopped when the object is destroyed, or earlier by Stop.
 */
#include "support/openvpn_server.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include "support/build_paths.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

std::filesystem::path E2EScriptsDir() { return SourceDir() / "scripts" / "e2e"; }

base::Status MakeTestPKI(const std::filesystem::path& dir) {
  // Both roots must be there to skip the script. Servers started in the same directory thus share
  // its roots, and a certificate issued earlier still matches the CA that a test reads.
  if (std::filesystem::exists(dir / "ca.crt") && std::filesystem::exists(dir / "wrong-ca.crt")) return base::Ok();
  auto r = RunCommandOk({"bash", (E2EScriptsDir() / "pki.sh").string(), "init", dir.string()});
  if (!r) return r.error();
  return base::Ok();
}

base::Status IssueServerCert(const std::filesystem::path& dir, const std::string& name,
                             const std::vector<std::string>& dns_names) {
  // The DNS names follow as separate arguments, one per name, so the script gets them without any
  // splitting.
  std::vector<std::string> argv{"bash", (E2EScriptsDir() / "pki.sh").string(), "issue", dir.string(), name};
  argv.insert(argv.end(), dns_names.begin(), dns_names.end());
  auto r = RunCommandOk(argv);
  if (!r) return r.error();
  return base::Ok();
}

base::Result<std::unique_ptr<OpenVPNServer>> OpenVPNServer::Start(const std::filesystem::path& dir,
                                                                 OpenVPNServerOptions options,
                                                                 std::chrono::milliseconds ready_within) {
  // Has to come before FreePort, which would take an unknown name for UDP.
  if (options.proto != "udp" && options.proto != "tcp")
    return base::Error::New(fmt::format("proto must be udp or tcp, not {}", options.proto));
  if (options.port == 0) {
    auto port = FreePort(options.proto, options.host);
    if (!port) return port.error();
    options.port = *port;
  }
  // Built after the port is known, because it contains it: "udp" on port 1194 gives "udp-1194".
  // Servers on different ports or protocols can so share a directory without sharing files; a name
  // given by the caller has to be unique there.
  if (options.name.empty()) options.name = fmt::format("{}-{}", options.proto, options.port);
  if (auto s = MakeTestPKI(dir); !s) return s.error();

  // The lines are joined into one variable, with a newline after each.
  std::string extra;
  for (const auto& line : options.extra_config) extra += line + "\n";
  // The script reads the verbosity and the extra lines from its environment.
  auto config = RunCommandOk({"env", fmt::format("OPENVPN_VERB={}", options.verb), "OPENVPN_EXTRA=" + extra, "bash", (E2EScriptsDir() / "openvpn-server.sh").string(), "config", dir.string(),
                              options.name, options.proto, options.host, std::to_string(options.port),
                              options.accept_credentials ? "accept" : "reject"});
  if (!config) return config.error();

  std::unique_ptr<OpenVPNServer> server(new OpenVPNServer(dir, std::move(options)));
  // A log left by an earlier server of this name could already hold the readiness line, and
  // WaitForLog would then report success before the new process is up.
  std::filesystem::remove(server->LogPath());
  auto child = ChildProcess::Spawn(
      {"openvpn", "--config", (dir / (server->Name() + ".conf")).string(), "--log", server->LogPath().string()},
      dir / (server->Name() + ".stdout"));
  if (!child) return child.error();
  // Read before the move below, which hands the child over to the server object.
  server->pid_ = child->Pid();
  server->process_ = std::move(*child);
  // Also false as soon as the process exits, for instance on a bad configuration, so the error may
  // come well before the time is up.
  if (!server->WaitForLog("Initialization Sequence Completed", ready_within)) {
    // What openvpn prints before it opens its log goes to the .stdout file, so the error shows
    // both. They are collected before Stop, so the text ends where the start got stuck.
    std::string log = server->LogText() + ReadFile(dir / (server->Name() + ".stdout"));
    server->Stop();
    return base::Error::New(fmt::format("openvpn {} did not become ready within {} ms; its log:\n{}", server->Name(),
                                        ready_within.count(), log));
  }
  return server;
}

OpenVPNServer::~OpenVPNServer() { Stop(); }

std::string OpenVPNServer::CAPem() const { return ReadFile(dir_ / "ca.crt"); }
std::string OpenVPNServer::WrongCAPem() const { return ReadFile(dir_ / "wrong-ca.crt"); }
std::string OpenVPNServer::ServerCertPem() const { return ReadFile(dir_ / (options_.name + ".crt")); }
std::filesystem::path OpenVPNServer::LogPath() const { return dir_ / (options_.name + ".log"); }
std::string OpenVPNServer::LogText() const { return ReadFile(LogPath()); }

bool OpenVPNServer::WaitForLog(std::string_view needle, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (LogText().find(needle) != std::string::npos) return true;
    // The log is read once more here: the process may have written the line between the read above
    // and its exit or the deadline. Without this second look a server that was ready at the last
    // moment would count as failed.
    if (!Running() || std::chrono::steady_clock::now() >= until) return LogText().find(needle) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the poll interval
  }
}

// The existence of the file is the switch; it has no content. Both directions can be repeated:
// opening an existing file and removing an absent one are no errors.
void OpenVPNServer::SetAcceptCredentials(bool accept) {
  auto flag = dir_ / (options_.name + ".accept");
  if (accept) {
    std::ofstream(flag).flush();
  } else {
    std::filesystem::remove(flag);
  }
}

// The file holds two lines per login, user then password. A user line whose password has not been
// written yet is left out.
std::vector<std::pair<std::string, std::string>> OpenVPNServer::Credentials() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(ReadFile(dir_ / (options_.name + ".credentials")));
  std::string user, password;
  while (std::getline(in, user) && std::getline(in, password)) out.emplace_back(user, password);
  return out;
}

bool OpenVPNServer::Running() { return process_.Running(); }

// Can run more than once on one server: a failed start calls it and the destructor calls it again.
// It also runs when Spawn failed and process_ was never given a child.
void OpenVPNServer::Stop() { process_.Stop(); }

}  // namespace testsupport
