#pragma once
// The written forms of a time in the report: a certificate's expiry in the text
// report (RFC 850) and every time of the JSON report (RFC 3339). Both are
// computed on the calendar, not with the system's time_t, so that every time
// from year 1 to 9999 (a certificate's 99991231235959Z included) is written
// the same on every system.
#include <chrono>
#include <string>

namespace checker {

// `t` in RFC 850 form, e.g. "Thursday, 31-Dec-26 23:59:59 UTC": the weekday in
// full, day-month-two-digit-year, the time and "UTC". The year is cut to its
// last two digits.
std::string RFC850(std::chrono::sys_seconds t);

// `t` as RFC 3339 in UTC with milliseconds, e.g. "2026-12-14T13:05:09.042Z".
std::string RFC3339(std::chrono::sys_time<std::chrono::milliseconds> t);

}  // namespace checker
