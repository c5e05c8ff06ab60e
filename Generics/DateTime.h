#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace dt {

// Date-times are UTC time points at millisecond precision.
using TDateTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

// The unset value: 30 December 1899 00:00 (a year below 2001).
TDateTime Unset();
TDateTime Make(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0,
               int ms = 0);
int YearOf(TDateTime t);
bool IsValidDate(int year, unsigned month, unsigned day);

// ISO 8601: yyyy-mm-dd, optionally "T" hh:mm[:ss[.fraction]], optionally "Z" or +hh:mm / +hhmm / +hh.
// A text without zone is UTC. Fractions beyond milliseconds are truncated. Fails with an AppError
// naming the text.
TDateTime ParseIso8601(std::string_view text);
std::optional<TDateTime> TryParseIso8601(std::string_view s);

// Exactly yyyy-mm-ddThh:nn:ss.zzzZ.
std::string FormatIsoUtc(TDateTime t);

// dd/mm/yyyy: two digits, "/", two digits, "/", four digits, and a date that exists.
// Fails with an AppError naming the text.
TDateTime ParseDdMmYyyy(std::string_view s);

// Wall-clock time of the machine's zone, broken down (for logs and the schedule).
struct LocalTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int daysInMonth = 31;
};
LocalTime ToLocal(std::chrono::system_clock::time_point t);

} // namespace dt
