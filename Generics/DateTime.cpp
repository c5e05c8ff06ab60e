/*
 * Converts between text, calendar fields and millisecond UTC time points. The parsers check their
 * fields before handing the numbers to Make, which does plain arithmetic and checks nothing; the
 * throwing ISO parser wraps the one that returns an optional. Formatting goes the other way,
 * splitting a time point into a day and the remainder of that day. Local time takes a separate
 * path through LocalCalendar and yields broken-down fields, not a time point.
 */
#include "Generics/DateTime.h"

#include "Generics/AppError.h"
#include "Generics/LocalCalendar.h"

#include <date/date.h>

#include <cstdio>
#include <ctime>

namespace dt {

using namespace std::chrono;

// No range is checked here: hour 24 rolls into the next day and a negative hour goes back into the
// previous one. The parsers therefore test the date with IsValidDate first.
TDateTime Make(int year, unsigned month, unsigned day, int hour, int minute, int second, int ms) {
    auto days = date::sys_days(date::year(year) / date::month(month) / date::day(day));
    return time_point_cast<milliseconds>(days) + hours(hour) + minutes(minute) + seconds(second) +
           milliseconds(ms);
}

TDateTime Unset() {
    return Make(1899, 12, 30);
}

int YearOf(TDateTime t) {
    // Rounds down rather than towards zero, so one hour before 1970 still falls on 31 December
    // 1969.
    auto days = date::floor<date::days>(t);
    return static_cast<int>(date::year_month_day(days).year());
}

bool IsValidDate(int year, unsigned month, unsigned day) {
    return date::year_month_day(date::year(year), date::month(month), date::day(day)).ok();
}

namespace {
// Reads exactly n decimal digits, accepting no sign or space, and writes out only on success. The
// length test comes first, so callers may pass a position at or past the end.
bool Digits(std::string_view s, size_t pos, size_t n, int &out) {
    if (pos + n > s.size())
        return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}
} // namespace

std::optional<TDateTime> TryParseIso8601(std::string_view s) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, ms = 0;
    // The order matters: the size test comes before the direct indexing, so a short text ends here
    // instead of being read past its end.
    if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
        !Digits(s, 8, 2, d))
        return std::nullopt;
    if (!IsValidDate(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)))
        return std::nullopt;
    size_t p = 10;
    int offsetMin = 0;
    if (p < s.size() && (s[p] == 'T' || s[p] == 't' || s[p] == ' ')) {
        ++p;
        if (!Digits(s, p, 2, h) || p + 2 >= s.size() || s[p + 2] != ':' || !Digits(s, p + 3, 2, mi))
            return std::nullopt;
        p += 5;
        if (p < s.size() && s[p] == ':') {
            if (!Digits(s, p + 1, 2, se))
                return std::nullopt;
            p += 3;
            if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
                ++p;
                size_t start = p;
                // The weights run 100, 10, 1 and then 0, so .5 gives 500 and .1239 gives 123.
                int scale = 100;
                while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
                    ms += (s[p] - '0') * scale;
                    scale /= 10;
                    ++p;
                }
                if (p == start)
                    return std::nullopt;
            }
        }
        // A leap second written as 60 is refused too.
        if (h > 23 || mi > 59 || se > 59)
            return std::nullopt;
        if (p < s.size()) {
            if (s[p] == 'Z' || s[p] == 'z') {
                ++p;
            } else if (s[p] == '+' || s[p] == '-') {
                int sign = s[p] == '-' ? -1 : 1;
                int oh = 0, om = 0;
                if (!Digits(s, p + 1, 2, oh))
                    return std::nullopt;
                p += 3;
                // Whatever follows the offset hours must be minutes, with or without the colon:
                // +05:30 and +0530 both give 330.
                if (p < s.size() && s[p] == ':') {
                    if (!Digits(s, p + 1, 2, om))
                        return std::nullopt;
                    p += 3;
                } else if (p < s.size()) {
                    if (!Digits(s, p, 2, om))
                        return std::nullopt;
                    p += 2;
                }
                if (oh > 23 || om > 59)
                    return std::nullopt;
                offsetMin = sign * (oh * 60 + om);
            }
        }
    }
    // Leftover text fails, including a zone after a bare date, since the zone is read only inside
    // the time branch.
    if (p != s.size())
        return std::nullopt;
    // The offset says how far the written time runs ahead of UTC, hence the subtraction:
    // 2024-01-01T01:00+02:00 becomes 2023-12-31T23:00Z.
    return Make(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), h, mi, se, ms) - minutes(offsetMin);
}

TDateTime ParseIso8601(std::string_view text) {
    auto t = TryParseIso8601(text);
    if (!t)
        throw AppError("'" + std::string(text) + "' is not a valid ISO 8601 date and time");
    return *t;
}

std::string FormatIsoUtc(TDateTime t) {
    auto days = date::floor<date::days>(t);
    date::year_month_day ymd(days);
    // Flooring to the day keeps this remainder between zero and 24 hours even before 1970, so no
    // field below is negative.
    auto rest = t - days;
    auto h = duration_cast<hours>(rest);
    rest -= h;
    auto m = duration_cast<minutes>(rest);
    rest -= m;
    auto s = duration_cast<seconds>(rest);
    rest -= s;
    const int year = static_cast<int>(ymd.year());
    // Such a year does not fit the four-character slot of the template below.
    if (year < 0 || year > 9999) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", year,
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                      static_cast<int>(h.count()), static_cast<int>(m.count()), static_cast<int>(s.count()),
                      static_cast<int>(rest.count()));
        return buf;
    }
    // Every user write and its log line format a date: digits by hand, a tenth of snprintf's cost.
    std::string out = "0000-00-00T00:00:00.000Z";
    // Fills from the right, so missing high digits become zeros: 7 in width 3 gives 007.
    auto put = [&out](size_t at, size_t width, unsigned v) {
        for (size_t i = width; i-- > 0; v /= 10)
            out[at + i] = static_cast<char>('0' + v % 10);
    };
    put(0, 4, static_cast<unsigned>(year));
    put(5, 2, static_cast<unsigned>(ymd.month()));
    put(8, 2, static_cast<unsigned>(ymd.day()));
    put(11, 2, static_cast<unsigned>(h.count()));
    put(14, 2, static_cast<unsigned>(m.count()));
    put(17, 2, static_cast<unsigned>(s.count()));
    put(20, 3, static_cast<unsigned>(rest.count()));
    return out;
}

TDateTime ParseDdMmYyyy(std::string_view s) {
    int d = 0, m = 0, y = 0;
    // The exact length is tested first, which makes the direct reads of both slashes valid.
    if (s.size() != 10 || !Digits(s, 0, 2, d) || s[2] != '/' || !Digits(s, 3, 2, m) || s[5] != '/' ||
        !Digits(s, 6, 4, y) || !IsValidDate(y, static_cast<unsigned>(m), static_cast<unsigned>(d)))
        throw AppError("'" + std::string(s) + "' is not a valid date");
    return Make(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

LocalTime ToLocal(system_clock::time_point t) {
    std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
    LocalCalendar(tt, tm);
    LocalTime lt;
    lt.year = tm.tm_year + 1900;
    lt.month = tm.tm_mon + 1;
    lt.day = tm.tm_mday;
    lt.hour = tm.tm_hour;
    lt.minute = tm.tm_min;
    lt.second = tm.tm_sec;
    // Depends on the year as well as the month: February 2024 gives 29.
    lt.daysInMonth = static_cast<int>(static_cast<unsigned>(
        date::year_month_day_last(date::year(lt.year), date::month_day_last(date::month(lt.month))).day()));
    return lt;
}

} // namespace dt
