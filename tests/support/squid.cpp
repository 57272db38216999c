#include "support/squid.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

bool WaitForTcpPort(const std::string& host, std::uint16_t port, std::chrono::milliseconds within,
                    ChildProcess* process) {
  const auto until = std::chrono::steady_clock::now() + within;
  auto address = IPv4Address(host, port);
  if (!address) return false;
  for (;;) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool open = connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
    close(fd);
    if (open) return true;
    if (std::chrono::steady_clock::now() >= until || (process != nullptr && !process->Running())) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the poll interval
  }
}

base::Result<std::unique_ptr<SquidProxy>> SquidProxy::Start(SquidOptions options, std::chrono::milliseconds readyWithin) {
  if (options.port == 0) {
    auto port = FreePort("tcp", options.host);
    if (!port) return port.error();
    options.port = *port;
  }
  // squid drops root for its own user, which must write this folder.
  const passwd* user = getpwnam("proxy");
  if (user == nullptr) return base::Error::New("no user proxy: is squid installed?");
  std::unique_ptr<SquidProxy> proxy(new SquidProxy(std::move(options)));
  const auto& folder = proxy->dir_;
  if (chown(folder.c_str(), user->pw_uid, user->pw_gid) != 0) return base::Error::New("chown of squid's folder failed");

  std::string ports;
  for (auto p : proxy->options_.connectPorts) ports += " " + std::to_string(p);
  std::string config = fmt::format(
      "http_port {host}:{port}\n"
      "pid_filename {dir}/squid.pid\n"
      "cache_log {dir}/cache.log\n"
      "access_log stdio:{dir}/access.log\n"
      "coredump_dir {dir}\n"
      "cache deny all\n"
      "cache_mem 8 MB\n"
      "netdb_filename none\n"
      "shutdown_lifetime 0 seconds\n"
      "dns_nameservers 127.0.0.1\n"
      "acl tunnel_ports port{ports}\n"
      "acl CONNECT method CONNECT\n"
      "http_access deny CONNECT !tunnel_ports\n",
      fmt::arg("host", proxy->options_.host), fmt::arg("port", proxy->options_.port), fmt::arg("dir", folder.string()),
      fmt::arg("ports", ports));
  const auto& o = proxy->options_;
  if (o.user) {
    // An Apache MD5 hash, which basic_ncsa_auth reads.
    auto hash = RunCommandOk({"openssl", "passwd", "-apr1", o.user->second});
    if (!hash) return hash.error();
    std::string h = *hash;
    while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
    std::ofstream(folder / "passwd") << o.user->first << ":" << h << "\n";
    chown((folder / "passwd").c_str(), user->pw_uid, user->pw_gid);
    config += fmt::format(
        "auth_param basic program /usr/lib/squid/basic_ncsa_auth {}/passwd\n"
        "auth_param basic realm reachmark-test\n"
        "auth_param basic children 2\n"
        "acl authenticated proxy_auth REQUIRED\n"
        "http_access deny !authenticated\n",
        folder.string());
  }
  config += "http_access allow all\n";
  std::ofstream(folder / "squid.conf") << config;

  auto child = ChildProcess::Spawn({"squid", "-N", "-f", (folder / "squid.conf").string()}, folder / "squid.out");
  if (!child) return child.error();
  proxy->process_ = std::move(*child);
  if (!WaitForTcpPort(proxy->options_.host, proxy->options_.port, readyWithin, &proxy->process_))
    return base::Error::New(fmt::format("squid did not become ready within {} ms; its log:\n{}{}", readyWithin.count(),
                                        proxy->LogText(), ReadFile(folder / "squid.out")));
  return proxy;
}

SquidProxy::~SquidProxy() { process_.Stop(); }

std::string SquidProxy::Url() const {
  if (options_.user)
    return fmt::format("http://{}:{}@{}:{}", options_.user->first, options_.user->second, options_.host, options_.port);
  return fmt::format("http://{}:{}", options_.host, options_.port);
}

std::string SquidProxy::LogText() const { return ReadFile(dir_ / "cache.log") + ReadFile(dir_ / "access.log"); }

}  // namespace testsupport
