#pragma once
// The exporter's --web-config FILE: TLS and basic auth in the format of the Prometheus
// exporter toolkit, which node_exporter and the blackbox exporter read:
//
//   tls_server_config:
//     cert_file: /etc/reachmark/server.crt
//     key_file: /etc/reachmark/server.key
//   basic_auth_users:
//     prometheus: $2y$10$...       # a bcrypt hash (htpasswd -nBC 10 "" | tr -d ':\n')
//
// Read by a small strict reader of just this much YAML: block mappings two levels deep, plain,
// 'single-quoted' and "double-quoted" scalars, comments, a leading "---". Anything else (another
// key of the toolkit that this exporter does not apply, a list, a flow mapping, tabs) is an
// error that names its line, never silently ignored.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "checker/run/bcrypt.hpp"
#include "platform/http_server.hpp"

namespace checker {

struct WebUser {
  std::string name;
  BcryptHash hash;
};

struct WebConfig {
  std::optional<platform::TlsFiles> tls;  // relative file names taken from the file's folder
  std::vector<WebUser> users;             // none: no authentication
};

// Reads the text of a web config; `folder` is where relative file names start ("" for the
// current folder). Errors: "line N: ..." for what it cannot read, "tls_server_config needs
// cert_file and key_file", "basic_auth_users: USER: not a bcrypt hash ($2a$, $2b$ or $2y$)".
base::Result<WebConfig> ParseWebConfig(std::string_view text, const std::string& folder);

// Reads the file. Errors: the file cannot be read (with the system's words), and those above.
base::Result<WebConfig> LoadWebConfig(const std::string& path);

// Checks an Authorization field against the users: "Basic " and base64 of "user:password", the
// password verified against the user's bcrypt hash. An unknown user costs a verification too
// (against a hash of the same cost), so that timing tells no user names. A success is
// remembered (by a digest of the field, never the password itself), so that a scraper's
// requests cost one bcrypt verification, not one each.
class BasicAuth {
 public:
  explicit BasicAuth(std::vector<WebUser> users);
  bool Enabled() const { return !users_.empty(); }
  // True when `authorization` names a user with the right password (always true when there are
  // no users). Safe to call from several threads at once.
  bool Allows(std::string_view authorization) const;

 private:
  std::vector<WebUser> users_;
  BcryptHash decoy_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> remembered_;  // SHA-256 of accepted fields; guarded by mu_
};

}  // namespace checker
