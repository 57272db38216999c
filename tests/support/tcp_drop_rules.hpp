#pragma once
// Random loss for TCP on loopback: iptables rules with the statistic match that drop a share of
// the segments to and from one port, inside the test's private network namespace.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace testsupport {

class TcpDropRules {
 public:
  // Installs two rules in the INPUT chain (segments with destination port `port`, and with source
  // port `port`) that drop each matching segment with `probability` (0 to 1). On loopback every
  // segment passes INPUT once, so this covers both directions. Errors: iptables missing or failing
  // (with its output); refuses to run outside a private network namespace.
  static base::Result<std::unique_ptr<TcpDropRules>> Install(uint16_t port, double probability);
  // Removes the rules.
  ~TcpDropRules();
  TcpDropRules(const TcpDropRules&) = delete;
  TcpDropRules& operator=(const TcpDropRules&) = delete;

  // Segments dropped so far by the two rules (from iptables' counters); -1 when unreadable.
  long long DroppedPackets() const;

 private:
  explicit TcpDropRules(std::vector<std::vector<std::string>> rules) : rules_(std::move(rules)) {}
  std::vector<std::vector<std::string>> rules_;  // rule specifications after "-A INPUT"
};

// True when the iptables command can be run here.
bool IptablesAvailable();

}  // namespace testsupport
