/*
 * Adds iptables rules that drop TCP segments at random, reads their counters and deletes them
 * again. The object remembers each rule's specification, because deletion has to repeat the words
 * used to add it.
 */
#include "support/tcp_drop_rules.hpp"

#include <sstream>

#include "support/netns.hpp"
#include "support/process.hpp"

namespace testsupport {
namespace {

// Marks the rules, so that DroppedPackets can pick their lines from the listing.
constexpr const char* kComment = "reachmark-test-drop";

std::vector<std::string> Command(const char* action, const std::vector<std::string>& rule) {
  // The -w option waits for the lock that iptables holds, instead of failing when another call is
  // busy.
  std::vector<std::string> argv{"iptables", "-w", action, "INPUT"};
  argv.insert(argv.end(), rule.begin(), rule.end());
  return argv;
}

}  // namespace

bool IptablesAvailable() {
  auto r = RunCommand({"iptables", "--version"});
  return r && r->exit_status == 0;
}

base::Result<std::unique_ptr<TcpDropRules>> TcpDropRules::Install(uint16_t port, double probability) {
  if (probability < 0 || probability > 1) return base::Error::New("probability must lie between 0 and 1");
  // Checked before the first rule is added, so the host's own firewall stays untouched.
  if (auto s = RequirePrivateNetworkNamespace(); !s) return s.error();
  std::vector<std::vector<std::string>> rules;
  for (const char* side : {"--dport", "--sport"}) {
    rules.push_back({"-p", "tcp", side, std::to_string(port), "-m", "statistic", "--mode", "random", "--probability",
                     fmt::format("{:.6f}", probability), "-m", "comment", "--comment", kComment, "-j", "DROP"});
  }
  // Starts empty and records a rule only after iptables took it, so a failure on the second rule
  // removes just the first.
  std::unique_ptr<TcpDropRules> installed(new TcpDropRules({}));
  for (auto& rule : rules) {
    auto r = RunCommandOk(Command("-A", rule));
    if (!r) return r.error();  // the destructor removes what was added
    installed->rules_.push_back(rule);
  }
  return installed;
}

TcpDropRules::~TcpDropRules() {
  for (const auto& rule : rules_) (void)RunCommand(Command("-D", rule));
}

long long TcpDropRules::DroppedPackets() const {
  // With -v the packet count leads each line, and -x prints it in full, not shortened to a form
  // like 12K.
  auto r = RunCommandOk({"iptables", "-w", "-L", "INPUT", "-v", "-x", "-n"});
  if (!r) return -1;
  long long total = 0;
  std::istringstream in(*r);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(kComment) == std::string::npos) continue;
    std::istringstream fields(line);
    long long packets = 0;
    fields >> packets;
    total += packets;
  }
  return total;
}

}  // namespace testsupport
