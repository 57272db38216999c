// The code table against what is written from it by hand: the findings table of
// docs/diagnosis.md and the code list of the JSON schema.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checker/report/finding.hpp"
#include "support/build_paths.hpp"

namespace checker {
namespace {

// One row of the findings table: "| `code` (severity...) | what it means | what to do | evidence |".
struct DocRow {
  std::string code;
  std::string severity;  // the parenthesis after the code
  std::string meaning;
};

std::vector<DocRow> DocsTable(bool& found) {
  std::ifstream in(testsupport::SourceDir() / "docs" / "diagnosis.md");
  found = static_cast<bool>(in);
  std::vector<DocRow> rows;
  const std::regex row(R"(^\| `([a-z_]+)` \(([^|]*)\) \| ([^|]*) \|.*)");
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_match(line, m, row)) rows.push_back({m[1], m[2], m[3]});
  return rows;
}

TEST(FindingCodes, TheDocsTableHasEveryCodeInRankOrderWithItsSeverityAndMeaning) {
  bool found = false;
  const auto rows = DocsTable(found);
#ifdef _WIN32
  if (!found) GTEST_SKIP() << "the checkout is not reachable from here";
#endif
  ASSERT_TRUE(found);
  ASSERT_EQ(rows.size(), std::size(kFindingCodes));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const FindingCodeRow& code = kFindingCodes[i];
    EXPECT_EQ(rows[i].code, code.name) << "row " << i;
    // The parenthesis names the usual severity first, then when it differs.
    EXPECT_TRUE(rows[i].severity.starts_with(SeverityName(code.usualSeverity))) << code.name << ": " << rows[i].severity;
    // What it means begins with the code's one-line meaning; the table may say more.
    EXPECT_TRUE(rows[i].meaning.starts_with(code.meaning)) << code.name << ": " << rows[i].meaning;
  }
}

TEST(FindingCodes, TheSchemasCodeListIsTheTable) {
  std::ifstream in(testsupport::SourceDir() / "docs" / "report.schema.json");
#ifdef _WIN32
  if (!in) GTEST_SKIP() << "the checkout is not reachable from here";
#endif
  ASSERT_TRUE(in);
  const auto schema = nlohmann::json::parse(in);
  std::vector<std::string> want;
  for (const FindingCodeRow& row : kFindingCodes) want.emplace_back(row.name);
  EXPECT_EQ(schema["$defs"]["finding"]["properties"]["code"]["enum"].get<std::vector<std::string>>(), want);
}

TEST(FindingCodes, NamesLookUpTheirCodes) {
  for (const FindingCodeRow& row : kFindingCodes) {
    EXPECT_EQ(FindingName(row.code), row.name);
    EXPECT_EQ(FindingCodeNamed(row.name), row.code) << row.name;
    EXPECT_EQ(&RowOf(row.code), &row) << row.name;
  }
  EXPECT_EQ(FindingCodeNamed("future_code"), std::nullopt);
  EXPECT_EQ(FindingCodeNamed(""), std::nullopt);
}

}  // namespace
}  // namespace checker
