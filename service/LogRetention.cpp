/*
 * Finds the dated log and audit files of the data folder that are past their keeping time and
 * deletes them. A file's age comes from the eight digits in its name, never from its file times.
 * Expired lists the files, Prune deletes what that list holds, and TDailyPruner runs Prune from a
 * timer on the event loop. The pruner remembers the last local day it handled, so later checks on
 * the same day return at once.
 */
#include "service/LogRetention.h"

#include "Generics/SettingsCatalogue.h"
#include "Generics/Utf8Path.h"

#include <date/date.h>

#include <filesystem>
#include <system_error>

namespace logretention {

namespace fs = std::filesystem;

namespace {

struct TKind {
    const char *folder, *prefix, *suffix;
};
// Named apart from kKinds because AuditFileDay needs it alone; sharing the entry keeps both to the
// same audit names.
constexpr TKind kAudit{"audit", "audit_", ".jsonl"};
constexpr TKind kKinds[] = {{"logs", "log_", ".log"}, {"logs", "error_", ".log"}, kAudit};

// The day a name such as log_20250131.log stands for, as a count of days; nullopt for any other
// name.
std::optional<date::sys_days> DayOfName(const std::string &name, const TKind &kind) {
    const std::string prefix = kind.prefix, suffix = kind.suffix;
    // The exact length is tested first: log_20250131.log must have 4 + 8 + 4 = 16 characters. A
    // shorter name would make the subtraction below wrap around.
    if (name.size() != prefix.size() + 8 + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    const std::string digits = name.substr(prefix.size(), 8);
    // std::stoi would also take a sign or leading blanks, so just plain digits may reach it.
    for (char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    const date::year_month_day ymd{date::year(std::stoi(digits.substr(0, 4))),
                                   date::month(static_cast<unsigned>(std::stoi(digits.substr(4, 2)))),
                                   date::day(static_cast<unsigned>(std::stoi(digits.substr(6, 2))))};
    // Digits that are no calendar day, such as 20250230, are refused, so such a file never
    // expires.
    if (!ymd.ok())
        return std::nullopt;
    return date::sys_days(ymd);
}

} // namespace

std::optional<date::sys_days> AuditFileDay(const std::string &name) {
    return DayOfName(name, kAudit);
}

std::vector<std::string> Expired(const std::string &dataFolder, const dt::LocalTime &today, int32_t days) {
    std::vector<std::string> expired;
    // Without this, 0 days would expire every file dated before today.
    if (days <= 0)
        return expired;
    const date::sys_days now{date::year(today.year) / date::month(static_cast<unsigned>(today.month)) /
                             date::day(static_cast<unsigned>(today.day))};
    // With today 2025-03-10 and 30 days this is 2025-02-08: the file of that day stays, the one of
    // 2025-02-07 goes.
    const date::sys_days oldestKept = now - date::days(days);
    for (const TKind &kind : kKinds) {
        const fs::path folder = Utf8Path(dataFolder) / kind.folder;
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(folder, ec)))
            continue; // a missing folder, or a link standing in for one, holds nothing of ours
        // An error while listing ends the loop for this folder alone; the files found so far stay
        // in the list.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            if (!fs::is_regular_file(it->symlink_status(sec)))
                continue;
            const auto day = DayOfName(PathUtf8(it->path().filename()), kind);
            if (day && *day < oldestKept)
                expired.push_back(PathUtf8(it->path()));
        }
    }
    // A folder is listed in no fixed order; sorted paths put the files of one kind oldest first.
    std::sort(expired.begin(), expired.end());
    return expired;
}

std::vector<std::string> Prune(const std::string &dataFolder, const dt::LocalTime &today, int32_t days,
                               const std::function<void(const std::string &)> &log) {
    std::vector<std::string> removed;
    for (const std::string &file : Expired(dataFolder, today, days)) {
        std::error_code ec;
        // A file already gone gives false without an error, so it is neither returned nor logged.
        if (fs::remove(Utf8Path(file), ec))
            removed.push_back(file);
        else if (ec && log)
            log("Log retention: cannot remove " + file + ": " + ec.message());
    }
    return removed;
}

TDailyPruner::TDailyPruner(TEventLoop &loop, std::function<std::string()> dataFolder,
                           std::function<void(const std::string &)> log, std::chrono::milliseconds firstCheck)
    : loop_(loop), dataFolder_(std::move(dataFolder)), log_(std::move(log)), timer_(loop) {
    // The first tick comes after firstCheck; from then on the interval is the hourly one. The
    // callback holds `this`, so the pruner must stay at its address.
    timer_.OnTimer = [this](TTimer &t) {
        t.SetInterval(kCheckInterval.count());
        Check();
    };
    timer_.SetInterval(firstCheck.count() > 0 ? firstCheck.count() : 1);
    timer_.SetEnabled(true);
}

void TDailyPruner::Check() {
    const dt::LocalTime now = loop_.Clock().LocalNow();
    // The stored day starts as zeros, which match no real date, so the first check always goes on.
    if (now.year == lastYear_ && now.month == lastMonth_ && now.day == lastDay_)
        return;
    try {
        const int32_t days = catalogue::GetInteger(catalogue::log_retention_days);
        const std::string folder = dataFolder_ ? dataFolder_() : std::string();
        if (days > 0 && !folder.empty()) {
            const auto removed = Prune(folder, now, days, log_);
            if (!removed.empty() && log_)
                log_("Log retention: removed " + std::to_string(removed.size()) + " file(s) older than " +
                     std::to_string(days) + " days");
        }
        // The day counts as handled even when the days are 0 or the folder is empty, and also when
        // a file could not be removed: the next try is on the next day.
        lastYear_ = now.year;
        lastMonth_ = now.month;
        lastDay_ = now.day;
    } catch (const std::exception &e) {
        // A value against its rule is said once a day, and the files are kept.
        lastYear_ = now.year;
        lastMonth_ = now.month;
        lastDay_ = now.day;
        if (log_)
            log_(std::string("Log retention: ") + e.what());
    }
}

} // namespace logretention
