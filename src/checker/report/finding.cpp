// The code table's look-ups, and the checks that keep it one row per code in rank order.
#include "checker/report/finding.hpp"

#include <iterator>

namespace checker {

namespace {

// Row i is the code numbered i, ranked i + 1: the enum, the table and the ranks tell one order.
constexpr bool RowsInOrder() {
  for (std::size_t i = 0; i < std::size(kFindingCodes); ++i)
    if (static_cast<std::size_t>(kFindingCodes[i].code) != i || kFindingCodes[i].rank != static_cast<int>(i) + 1)
      return false;
  return static_cast<std::size_t>(FindingCode::AllClear) + 1 == std::size(kFindingCodes);
}
static_assert(RowsInOrder(), "one row per finding code, in the order of the enum and of rank");

}  // namespace

std::string_view SeverityName(Severity severity) {
  switch (severity) {
    case Severity::Blocking: return "blocking";
    case Severity::Warning: return "warning";
    case Severity::Info: return "info";
  }
  return "info";
}

const FindingCodeRow& RowOf(FindingCode code) { return kFindingCodes[static_cast<std::size_t>(code)]; }

std::string_view FindingName(FindingCode code) { return RowOf(code).name; }

std::optional<FindingCode> FindingCodeNamed(std::string_view name) {
  for (const auto& row : kFindingCodes)
    if (row.name == name) return row.code;
  return std::nullopt;
}

}  // namespace checker
