// A test handed to the probe of its type.
#include "checker/run/checks.hpp"

namespace checker {

ProbeOutcome DispatchTest(const Checks& checks, const ConnectivityTest& test, const ProbeHooks& hooks) {
  if (test.Type == "tcp") return checks.checkTCP(test.Host, test.Port);
  if (test.Type == "https") return checks.checkHTTPS(test.Host, test.Port);
  if (test.Type == "openvpn") return checks.checkOpenVPN(test.Host, test.Port, test.Proto, hooks);
  return ProbeOutcome();
}

}  // namespace checker
