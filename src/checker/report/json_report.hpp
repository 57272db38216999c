#pragma once
// The run as one JSON document, schema "reachmark.report/1" (docs/report.schema.json).
//
// What the coloured report says, check by check, with where each check
// stopped, how long it took and what it saw.
#include <chrono>
#include <optional>
#include <string>

#include "checker/report/finding.hpp"
#include "checker/report/report_model.hpp"

namespace checker {

inline constexpr std::string_view kReportSchema = "reachmark.report/1";

// The document for `run` and the findings its diagnosis gave, pretty-printed
// with two blanks of indent and ending in a line end. Every text is valid UTF-8
// in the output (invalid bytes from the network become U+FFFD). A slot of the
// run that is empty reads as a check that gave nothing.
std::string RenderJsonReport(const RunRecord& run, const std::vector<Finding>& findings, std::string_view version);

}  // namespace checker
