#pragma once
// A site's web proxy for the tests: Debian's squid, with a config, memory cache, logs and
// password file of its own in a folder below the test's, listening on loopback.
//
// As a company proxy is usually set up, it lets CONNECT through to the ports given (443 alone by
// default) and refuses every other CONNECT with 403; with a user it asks for Basic
// credentials (squid's basic_ncsa_auth over a password file the test writes) and answers 407
// without them or with wrong ones.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

struct SquidOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;                      // 0: a free one
  std::vector<std::uint16_t> connectPorts{443};  // the ports CONNECT may reach
  // With a user name and password: Basic authentication is required.
  std::optional<std::pair<std::string, std::string>> user;
};

class SquidProxy {
 public:
  // Writes the config, password file and logs into a new folder of its own that squid's user
  // may write (below /tmp: the tests' TMPDIR may be a folder only root can enter), starts squid
  // in the foreground and waits up to `readyWithin` until its port accepts connections. Errors:
  // a command failing (with its output), squid ending or not ready in time (with its log).
  static base::Result<std::unique_ptr<SquidProxy>> Start(SquidOptions options,
                                                         std::chrono::milliseconds readyWithin = std::chrono::seconds(20));
  ~SquidProxy();
  SquidProxy(const SquidProxy&) = delete;
  SquidProxy& operator=(const SquidProxy&) = delete;

  const std::string& Host() const { return options_.host; }
  std::uint16_t Port() const { return options_.port; }
  // "http://host:port", or with the configured user "http://user:password@host:port".
  std::string Url() const;
  // squid's cache log and access log so far.
  std::string LogText() const;

 private:
  explicit SquidProxy(SquidOptions options)
      : folder_("reachmark-squid-", "/tmp"), dir_(folder_.Path()), options_(std::move(options)) {}
  TempDir folder_;
  std::filesystem::path dir_;
  SquidOptions options_;
  ChildProcess process_;
};

// Waits up to `within` until a TCP connection to host:port opens; false when none did, or as
// soon as `process` (when given) has ended.
bool WaitForTcpPort(const std::string& host, std::uint16_t port, std::chrono::milliseconds within,
                    ChildProcess* process = nullptr);

}  // namespace testsupport
