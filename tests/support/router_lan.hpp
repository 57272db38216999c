#pragma once
// A local network for the tests: a "router" in a network namespace of its own, behind a veth
// pair, and this namespace's end of the pair (lan0) set up as a DHCP client (or its failure)
// would leave it. Needs root in a private network namespace (netns.hpp); the router's namespace
// goes with its process, and the pair with it.
//
// Addresses (test ranges, inside namespaces the test made): the router 10.203.0.1/24,
// fd00:203::1/64 and fe80::1; lan0 10.203.0.2/24, fd00:203::2/64 and 2001:db8:203::2/64 with
// MTU 1400, default routes via 10.203.0.1 and fe80::1.
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

struct LanOptions {
  // What a DHCP client and router advertisements would have set.
  bool addresses = true;      // the IPv4 and IPv6 addresses above
  bool defaultRoute = true;   // the default routes above
  // Instead: the address a computer takes itself when DHCP does not answer (169.254.12.34/16),
  // and no default route.
  bool linkLocalOnly = false;
};

class RouterLan {
 public:
  static base::Result<std::unique_ptr<RouterLan>> Start(LanOptions options = {});
  ~RouterLan();
  RouterLan(const RouterLan&) = delete;
  RouterLan& operator=(const RouterLan&) = delete;

  static constexpr const char* kInterface = "lan0";
  static constexpr const char* kGateway4 = "10.203.0.1";
  static constexpr const char* kGateway6 = "fe80::1";

  // Runs `argv` inside the router's namespace.
  base::Status InRouter(const std::vector<std::string>& argv);
  // The router's side of the link goes down (lan0 loses its carrier).
  base::Status RouterLinkDown() { return InRouter({"ip", "link", "set", "wan0", "down"}); }
  // The router keeps its link but drops its addresses: it answers nothing.
  base::Status RouterSilent();

 private:
  RouterLan() = default;
  TempDir dir_{"reachmark-lan-"};
  ChildProcess router_;
};

// Runs `argv` and fails with its output when it exits non-zero.
base::Status Run(const std::vector<std::string>& argv);

}  // namespace testsupport
