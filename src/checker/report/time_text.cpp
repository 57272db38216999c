/*
 * Writes a time point in the two forms of the report: each function splits it through CalendarTime
 * into a date and a time of day, then formats those fields in UTC.
 */
#include "checker/report/time_text.hpp"

#include <fmt/format.h>

namespace checker {

namespace {

const char* const kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A time as its day on the calendar and the time of that day.
template <class Duration>
struct CalendarTime {
  // floor, not a cast, keeps times before 1970 right: one second before the epoch falls on 31
  // December 1969 at 23:59:59, never at a negative time. The day is declared first because the
  // other two members are built from it.
  explicit CalendarTime(std::chrono::sys_time<Duration> t)
      : day(std::chrono::floor<std::chrono::days>(t)), date(day), time(t - day) {}
  std::chrono::sys_days day;
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<Duration> time;
};

}  // namespace

std::string RFC850(std::chrono::sys_seconds t) {
  const CalendarTime c(t);
  // The remainder takes the year's sign, hence the negation below.
  const int yy = static_cast<int>(c.date.year()) % 100;
  return fmt::format("{}, {:02}-{}-{:02} {:02}:{:02}:{:02} UTC", kWeekdays[std::chrono::weekday(c.day).c_encoding()],
                     static_cast<unsigned>(c.date.day()), kMonths[static_cast<unsigned>(c.date.month()) - 1],
                     yy < 0 ? -yy : yy, c.time.hours().count(), c.time.minutes().count(), c.time.seconds().count());
}

std::string RFC3339(std::chrono::sys_time<std::chrono::milliseconds> t) {
  const CalendarTime c(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(c.date.year()),
                     static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()), c.time.hours().count(),
                     c.time.minutes().count(), c.time.seconds().count(), c.time.subseconds().count());
}

}  // namespace checker
