#pragma once

#include "Generics/DateTime.h"
#include "Generics/EventLoop.h"

#include <date/date.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Removal of old log and audit files (settings value log-retention-days; 0 keeps every file):
// logs/log_yyyymmdd.log, logs/error_yyyymmdd.log and audit/audit_yyyymmdd.jsonl of the data
// folder whose date, read from the name, lies more than that many days before today. Nothing else
// is touched: other names, folders, and links are left alone.
namespace logretention {

// The day an audit file's name (audit_yyyymmdd.jsonl) stands for; nullopt for any other name.
std::optional<date::sys_days> AuditFileDay(const std::string &name);

// The files of `dataFolder` that have expired on `today` when `days` days are kept.
std::vector<std::string> Expired(const std::string &dataFolder, const dt::LocalTime &today, int32_t days);

// Removes them; returns the files removed. A file that cannot be removed is reported through
// `log` and the others are still removed.
std::vector<std::string> Prune(const std::string &dataFolder, const dt::LocalTime &today, int32_t days,
                               const std::function<void(const std::string &)> &log);

// Prunes once a day on the loop's thread: at the first check after the service started and then
// whenever the local day has changed since the last pruning. The folder and the log line sink
// are asked for at every check, as the days are (read from the settings at every check).
class TDailyPruner {
public:
    TDailyPruner(TEventLoop &loop, std::function<std::string()> dataFolder,
                 std::function<void(const std::string &)> log, std::chrono::milliseconds firstCheck);
    // Looked at once an hour; a day change is seen within the hour.
    static constexpr std::chrono::milliseconds kCheckInterval{3600 * 1000};
    // One check now (what the timer runs).
    void Check();

private:
    TEventLoop &loop_;
    std::function<std::string()> dataFolder_;
    std::function<void(const std::string &)> log_;
    TTimer timer_;
    int lastYear_ = 0, lastMonth_ = 0, lastDay_ = 0;
};

} // namespace logretention
