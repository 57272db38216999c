/*
 * Runs the nft command step by step to build a table, then its chain, then the first rule, since
 * each step names the one before it. The first step that fails ends the installation and its error
 * is returned.
 */
#include "support/drop_rules.hpp"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "support/netns.hpp"
#include "support/process.hpp"

namespace testsupport {

bool NftAvailable() {
  auto r = RunCommand({"nft", "--version"});
  return r && r->exit_status == 0;
}

base::Result<std::unique_ptr<DropRules>> DropRules::Install(const std::string& proto, const std::string& address,
                                                            uint16_t port, Where where) {
  if (auto s = RequirePrivateNetworkNamespace(); !s) return s.error();
  // With the process id, the counter gives each table its own name: process 4321 makes
  // reachmark_drop_4321_0, then reachmark_drop_4321_1.
  static std::atomic<int> made{0};
  // The object exists before its table, so an early return below runs the destructor, which
  // deletes a half-built table.
  std::unique_ptr<DropRules> rules(new DropRules(fmt::format("reachmark_drop_{}_{}", getpid(), made++)));
  if (auto r = RunCommandOk({"nft", "add", "table", "inet", rules->table_}); !r) return r.error();
  const std::string hook = where == Where::Path ? "input" : "output";
  if (auto r = RunCommandOk({"nft", "add", "chain", "inet", rules->table_, "drops",
                             "{ type filter hook " + hook + " priority 0; }"});
      !r)
    return r.error();
  if (auto s = rules->Add(proto, address, port); !s) return s.error();
  return rules;
}

base::Status DropRules::Add(const std::string& proto, const std::string& address, uint16_t port) {
  const std::string family = address.find(':') != std::string::npos ? "ip6" : "ip";
  auto r = RunCommandOk({"nft", "add", "rule", "inet", table_, "drops", family, "daddr", address, proto, "dport",
                         std::to_string(port), "drop"});
  if (!r) return r.error();
  return base::Ok();
}

DropRules::~DropRules() { (void)RunCommand({"nft", "delete", "table", "inet", table_}); }

}  // namespace testsupport
