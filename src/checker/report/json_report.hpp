#pragma once
// The run as one JSON document, schema "reachmark.report/1" (docs/report.schema.json).
//
// What the coloured report says, check by check, with where each check
// stopped, how long it took and what it saw.
#include <chrono>
#include <optional>
#include <string>

#include "checker/report/report_model.hpp"

namespace checker {

inline constexpr std::string_view kReportSchema = "reachmark.report/1";

// A time as RFC 3339 in UTC with milliseconds, e.g. "2026-12-14T13:05:09.042Z".
// Computed on the calendar, not with the system's time_t, so that every time
// from year 1 to 9999 is written (a certificate's 9999-12-31T23:59:59.000Z
// included) on every system.
std::string RFC3339(std::chrono::sys_time<std::chrono::milliseconds> t);

// The document for `run`, pretty-printed with two blanks of indent and ending
// in a line end. Every text is valid UTF-8 in the output (invalid bytes from
// the network become U+FFFD).
std::string RenderJsonReport(const RunRecord& run, std::string_view version);

}  // namespace checker
