// The shipped alert rules (contrib/prometheus/alerts.yml) against the program's finding codes:
// every code has its meaning and its action in the annotations, no code is in two warning
// families, the catch-all warning rule takes exactly the codes that no family names (so every
// warning of every code has one rule), and the rules name no code the program does not have.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "checker/report/finding.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace checker {
namespace {

std::vector<std::string> Split(const std::string& alternatives) {
  std::vector<std::string> out;
  std::istringstream in(alternatives);
  for (std::string code; std::getline(in, code, '|');) out.push_back(code);
  return out;
}

TEST(ShippedAlerts, KeepInStepWithTheFindingCodes) {
  const std::string rules = testsupport::ReadFile(testsupport::SourceDir() / "contrib/prometheus/alerts.yml");
  ASSERT_FALSE(rules.empty());
  std::set<std::string> codes;
  for (const FindingCodeRow& row : kFindingCodes) codes.emplace(row.name);

  // The meaning and the action: one branch each per code.
  std::map<std::string, int> branches;
  const std::regex branch(R"re(eq \$labels\.code "([a-z_]+)")re");
  for (auto it = std::sregex_iterator(rules.begin(), rules.end(), branch); it != std::sregex_iterator(); ++it)
    ++branches[(*it)[1]];
  for (const auto& code : codes) EXPECT_EQ(branches[code], 2) << code << ": its meaning and its action";
  for (const auto& [code, n] : branches) EXPECT_TRUE(codes.contains(code)) << code << " is no finding code";

  // The warning families, each code in one; the catch-all takes all others.
  std::map<std::string, std::string> family;  // code -> its family's alert
  const std::regex rule(R"re(- alert: (\w+)\n(?:[^\n]*\n)*?\s+expr: max without \(severity\) \(reachmark_finding\{code=~"([a-z_|]+)",severity="warning"\}\) == 1)re");
  for (auto it = std::sregex_iterator(rules.begin(), rules.end(), rule); it != std::sregex_iterator(); ++it)
    for (const auto& code : Split((*it)[2])) {
      EXPECT_TRUE(codes.contains(code)) << code << " in " << (*it)[1] << " is no finding code";
      EXPECT_TRUE(family.emplace(code, (*it)[1]).second) << code << " in two families";
    }
  EXPECT_GE(family.size(), 10u);
  std::smatch m;
  const std::regex rest(R"re(reachmark_finding\{code!~"([a-z_|]+)",severity="warning"\})re");
  ASSERT_TRUE(std::regex_search(rules, m, rest)) << "no catch-all warning rule";
  std::vector<std::string> excluded = Split(m[1]);
  std::vector<std::string> named;
  for (const auto& [code, f] : family) named.push_back(code);
  std::sort(excluded.begin(), excluded.end());
  EXPECT_EQ(excluded, named);

  // Every blocking finding, whichever code: one rule on the severity.
  EXPECT_NE(rules.find("expr: max without (severity) (reachmark_finding{severity=\"blocking\"}) == 1"),
            std::string::npos);
  // No port of any exporter written into the rules: the page is the target's own address.
  EXPECT_EQ(rules.find(":9870"), std::string::npos);
  EXPECT_EQ(rules.find(":9115"), std::string::npos);
  EXPECT_NE(rules.find("://{{ $labels.instance }}/"), std::string::npos);
}

}  // namespace
}  // namespace checker
