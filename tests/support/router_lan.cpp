#include "support/router_lan.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace testsupport {

namespace {

// The inode of a process's network namespace, 0 when unknown.
ino_t NetNamespace(const std::string& pid) {
  struct stat st {};
  if (stat(fmt::format("/proc/{}/ns/net", pid).c_str(), &st) != 0) return 0;
  return st.st_ino;
}

}  // namespace

base::Status Run(const std::vector<std::string>& argv) {
  auto r = RunCommandOk(argv);
  if (!r) return r.error();
  return base::Ok();
}

base::Status RouterLan::InRouter(const std::vector<std::string>& argv) {
  std::vector<std::string> full{"nsenter", "--target", std::to_string(router_.Pid()), "--net", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return Run(full);
}

base::Status RouterLan::RouterSilent() {
  if (auto s = InRouter({"ip", "addr", "flush", "dev", "wan0"}); !s) return s;
  // Nor does it answer for its IPv6 link-local address, nor would the kernel answer ARP for
  // another address of its own on this link.
  return InRouter({"sysctl", "-qw", "net.ipv4.conf.all.arp_ignore=8"});
}

base::Result<std::unique_ptr<RouterLan>> RouterLan::Start(LanOptions options) {
  std::unique_ptr<RouterLan> lan(new RouterLan());
  auto child = ChildProcess::Spawn({"unshare", "--net", "--", "sleep", "3600"}, lan->dir_.Path() / "router.out");
  if (!child) return child.error();
  lan->router_ = std::move(*child);
  const std::string pid = std::to_string(lan->router_.Pid());
  // Until unshare has made the namespace, the child is still in ours.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (NetNamespace(pid) == NetNamespace("self") || NetNamespace(pid) == 0) {
    if (std::chrono::steady_clock::now() >= until || !lan->router_.Running())
      return base::Error::New("the router's namespace did not appear");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the poll interval
  }
  // No duplicate address detection: addresses are usable at once on both sides.
  for (const char* key : {"net.ipv6.conf.default.accept_dad=0", "net.ipv6.conf.all.accept_dad=0"}) {
    if (auto s = Run({"sysctl", "-qw", key}); !s) return s.error();
    if (auto s = lan->InRouter({"sysctl", "-qw", key}); !s) return s.error();
  }
  const std::vector<std::vector<std::string>> setup = {
      {"ip", "link", "add", kInterface, "type", "veth", "peer", "name", "wan0", "netns", pid},
      {"ip", "link", "set", kInterface, "mtu", "1400"},
  };
  for (const auto& c : setup)
    if (auto s = Run(c); !s) return s.error();
  const std::vector<std::vector<std::string>> router = {
      {"ip", "addr", "add", "10.203.0.1/24", "dev", "wan0"},
      {"ip", "-6", "addr", "add", "fd00:203::1/64", "dev", "wan0", "nodad"},
      {"ip", "-6", "addr", "add", "fe80::1/64", "dev", "wan0", "nodad"},
      {"ip", "link", "set", "wan0", "mtu", "1400"},
      {"ip", "link", "set", "wan0", "up"},
  };
  for (const auto& c : router)
    if (auto s = lan->InRouter(c); !s) return s.error();
  std::vector<std::vector<std::string>> local;
  if (options.linkLocalOnly) {
    local.push_back({"ip", "addr", "add", "169.254.12.34/16", "dev", kInterface});
  } else if (options.addresses) {
    local.push_back({"ip", "addr", "add", "10.203.0.2/24", "dev", kInterface});
    local.push_back({"ip", "-6", "addr", "add", "fd00:203::2/64", "dev", kInterface, "nodad"});
    local.push_back({"ip", "-6", "addr", "add", "2001:db8:203::2/64", "dev", kInterface, "nodad"});
  }
  local.push_back({"ip", "link", "set", kInterface, "up"});
  if (options.defaultRoute && options.addresses && !options.linkLocalOnly) {
    local.push_back({"ip", "route", "add", "default", "via", kGateway4, "dev", kInterface});
    local.push_back({"ip", "-6", "route", "add", "default", "via", kGateway6, "dev", kInterface});
  }
  for (const auto& c : local)
    if (auto s = Run(c); !s) return s.error();
  return lan;
}

RouterLan::~RouterLan() {
  // Deleting one end deletes the pair at once; the router's namespace (which would take its end
  // along, but later, from the kernel's own work queue) ends with its process.
  (void)Run({"ip", "link", "del", kInterface});
  router_.Stop(std::chrono::seconds(2));
}

}  // namespace testsupport
