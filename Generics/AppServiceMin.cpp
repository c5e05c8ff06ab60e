/*
 * Schedules a service's jobs on event-loop timers and writes its dated log files. Each tick reads
 * the job's settings from TAPIRegistry again, decides whether the job is due, runs it and plans
 * the next run, so changed settings take effect without a restart. Log calls go through the
 * process-wide LogWriter, which the TAppService constructor installs along with the file name
 * templates and the destructor withdraws. A failed log write is kept in TLogFailures instead of
 * being thrown at the job that was logging.
 */
#include "Generics/AppServiceMin.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/Crypt.h"
#include "Generics/ExePath.h"
#include "Generics/Parameters.h"
#include "Generics/PrivateFile.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/SystemReport.h"

#include <date/date.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

// The preferred separator is a wchar_t on Windows, hence the cast to the char used in these
// strings.
const char PathSeparator = static_cast<char>(fs::path::preferred_separator);
// Windows paths also accept '/' and a drive colon as separators of the folder part.
const bool WindowsPaths = fs::path::preferred_separator == L'\\';

// An empty folder stays empty; adding a separator would turn it into the root folder.
std::string WithSeparator(std::string folder) {
    if (!folder.empty() && folder.back() != PathSeparator && folder.back() != '/')
        folder += PathSeparator;
    return folder;
}

// Converts to the C library's conventions, where years count from 1900 and months from 0: 5 March
// 2024 becomes tm_year 124 and tm_mon 2. The weekday and day of the year are computed as well,
// because strftime takes them as given and does not derive them.
std::tm ToTm(const dt::LocalTime &t) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    auto days = date::sys_days(date::year(t.year) / date::month(static_cast<unsigned>(t.month)) /
                               date::day(static_cast<unsigned>(t.day)));
    tm.tm_wday = static_cast<int>(date::weekday(days).c_encoding());
    auto jan1 = date::sys_days(date::year(t.year) / date::January / date::day(1));
    // Counted from 0 on 1 January, so 5 March 2024 gives 31 + 29 + 4 = 64.
    tm.tm_yday = static_cast<int>((days - jan1).count());
    // Negative means that it is not known whether daylight saving time applies.
    tm.tm_isdst = -1;
    return tm;
}

// Goes through a day count so that month ends and leap years come out right: the 31st gives 1, 28
// February gives 29 in 2024 and 1 in 2023.
int32_t DayAfter(const dt::LocalTime &t) {
    auto days = date::sys_days(date::year(t.year) / date::month(static_cast<unsigned>(t.month)) /
                               date::day(static_cast<unsigned>(t.day)));
    date::year_month_day next{days + date::days(1)};
    return static_cast<int32_t>(static_cast<unsigned>(next.day()));
}

} // namespace

// ---------------------------------------------------------------- log writer

TFileTemplate LogFileTemplate;
TFileTemplate ErrorFileTemplate;
// Atomic because writers may load it while a service withdraws it; the loaded shared_ptr keeps the
// object alive until that write ends.
std::atomic<std::shared_ptr<TGuardarLogThread>> LogWriter;

namespace {

// One mutex guards all of these fields, the two callbacks included.
struct TLogFailureState {
    std::mutex m;
    std::string last;
    // Set by the first failure of a period, so later ones are stored but not reported again.
    bool reported = false;
    std::function<void(const std::string &)> echo;
    std::function<void(const std::string &)> notice;
};

TLogFailureState &LogState() {
    // Built on first use, so it is ready even for a call made while other globals are still being
    // initialised.
    static TLogFailureState state;
    return state;
}

} // namespace

// Forgets the last failure and lets the next one reach the system report again.
void TLogFailures::BeginPeriod() {
    auto &st = LogState();
    std::lock_guard<std::mutex> g(st.m);
    st.last.clear();
    st.reported = false;
}

std::string TLogFailures::LastError() {
    auto &st = LogState();
    std::lock_guard<std::mutex> g(st.m);
    return st.last;
}

// The newest message replaces the previous one, while only the first of a period is passed on to
// ReportSystemError.
void TLogFailures::Record(const std::string &message) {
    auto &st = LogState();
    bool report = false;
    {
        std::lock_guard<std::mutex> g(st.m);
        st.last = message;
        report = !st.reported;
        st.reported = true;
    }
    // Done after the lock is released, so a slow report does not hold up threads that log or ask
    // for the last error.
    if (report)
        ReportSystemError(AppProgramName + ": the log cannot be written: " + message);
}

// The cached day name needs no reset here: ForDay compares the template it was made from with the
// current one.
TFileTemplate &TFileTemplate::operator=(const std::string &value) {
    std::lock_guard<std::mutex> g(m_);
    value_ = value;
    return *this;
}

std::string TFileTemplate::Get() const {
    std::lock_guard<std::mutex> g(m_);
    return value_;
}

// With the template "logs/log_%s.log", 5 March 2024 gives "logs/log_20240305.log". An empty
// template gives an empty name, which Write takes as logging switched off. The cache changes even
// though the method is const, so the lock covers the whole call.
std::string TFileTemplate::ForDay(const dt::LocalTime &day) const {
    std::lock_guard<std::mutex> g(m_);
    // Every entry asks for the name of its day: made once per day and template.
    if (dayYear_ != day.year || dayMonth_ != day.month || dayDay_ != day.day || dayOf_ != value_) {
        std::string name = value_;
        char ymd[16];
        std::snprintf(ymd, sizeof ymd, "%04d%02d%02d", day.year, day.month, day.day);
        // The last %s is the one of the file name; a folder may hold a '%' of its own.
        auto pos = name.rfind("%s");
        // Without a %s the template itself is the name on all days.
        if (pos != std::string::npos)
            name.replace(pos, 2, ymd);
        dayName_ = std::move(name);
        dayOf_ = value_;
        dayYear_ = day.year;
        dayMonth_ = day.month;
        dayDay_ = day.day;
    }
    return dayName_;
}

TGuardarFitxer::TGuardarFitxer(std::shared_ptr<TClock> clock) : clock_(std::move(clock)) {
    // With no clock given, the system clock is used, so clock_ is never null afterwards.
    if (!clock_)
        clock_ = std::make_shared<TSystemClock>();
}

std::string TGuardarFitxer::EntryPrefix(const dt::LocalTime &when) {
    // A run logs many entries a second, all with the same stamp: formatted once per second.
    struct TLastStamp {
        // The year -1 matches no real date, so the first call on a thread always formats.
        int year = -1, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        std::string prefix;
    };
    // One cache per thread, so the log and error paths can use it at the same time without a lock.
    thread_local TLastStamp last;
    if (last.year == when.year && last.month == when.month && last.day == when.day &&
        last.hour == when.hour && last.minute == when.minute && last.second == when.second)
        return last.prefix;
    std::tm tm = ToTm(when);
    char buf[128];
    // The date and time follow the C locale in force. If the text did not fit, strftime would
    // return 0 and the prefix would be just " - ".
    size_t n = std::strftime(buf, sizeof buf, "%x %X", &tm);
    last = {
        when.year, when.month, when.day, when.hour, when.minute, when.second, std::string(buf, n) + " - "};
    return last.prefix;
}

void TGuardarFitxer::Guardar(const std::string &fitxer, const std::string &s) {
    Guardar(fitxer, s, clock_->LocalNow());
}

std::string TGuardarFitxer::Entry(const std::string &s, const dt::LocalTime &when) {
    std::string entry = EntryPrefix(when);
    entry += s;
    // Entries end in CR LF on both platforms.
    entry += "\r\n";
    return entry;
}

void TGuardarFitxer::Guardar(const std::string &fitxer, const std::string &s, const dt::LocalTime &when) {
    // Private to the service, never through a link, one write per entry.
    privatefile::TAppendFile f(fitxer);
    f.Append(Entry(s, when));
}

TGuardarLogThread::TGuardarLogThread(std::shared_ptr<TClock> clock) : gf(std::move(clock)) {}

TGuardarLogThread::~TGuardarLogThread() = default;

// Log and error files have a mutex each, so a slow write to one does not block the other.
void TGuardarLogThread::GuardarLog(const std::string &s) {
    Write(semafor_log, LogFileTemplate, openLog_, s);
}

void TGuardarLogThread::GuardarError(const std::string &s) {
    Write(semafor_error, ErrorFileTemplate, openError_, s);
}

void TGuardarLogThread::Hold(bool held) {
    // Write reads held_ under just one of the two mutexes, so changing it takes both. scoped_lock
    // acquires them without risk of deadlock.
    std::scoped_lock g(semafor_log, semafor_error);
    held_ = held;
    if (!held) {
        // Ending the hold drops the open files at once; later entries open the file for themselves
        // again.
        openLog_ = TOpenFile{};
        openError_ = TOpenFile{};
    }
}

// Finds the file of the day, makes sure its folder is there, and appends one entry, either through
// a file opened for that entry or through the one kept open while held. A first failure leads to
// one more try with the folder checked afresh; a second one leaves as an AppError.
void TGuardarLogThread::Write(std::mutex &guard, const TFileTemplate &tpl, TOpenFile &open,
                              const std::string &s) {
    std::lock_guard<std::mutex> g(guard);
    try {
        // One reading of the clock names the file and stamps the entry, so an entry written at
        // midnight lands in the file of its own stamp.
        dt::LocalTime now = gf.Clock().LocalNow();
        std::string fitxer = tpl.ForDay(now);
        // An empty name means there is no data folder to log to, so the entry is dropped without
        // an error.
        if (fitxer.empty())
            return;
        EnsureFolderOf(fitxer);
        if (!held_) {
            try {
                gf.Guardar(fitxer, s, now);
            } catch (const std::exception &) {
                // The folder may have gone, or may be back: made or checked again, then one more try.
                ForgetFolder();
                EnsureFolderOf(fitxer);
                gf.Guardar(fitxer, s, now);
            }
            return;
        }
        // Held: the day's file stays open; a file removed meanwhile is made again.
        const auto append = [&] {
            // The name differs after midnight, which is how a held file moves on to the new day.
            if (!open.file || open.name != fitxer || open.file->Unlinked()) {
                // The old file goes first and the name is set last, so a failed open leaves no
                // file behind and the next append opens again.
                open = TOpenFile{};
                open.file = std::make_unique<privatefile::TAppendFile>(fitxer);
                open.name = fitxer;
            }
            open.file->Append(TGuardarFitxer::Entry(s, now));
        };
        try {
            append();
        } catch (const std::exception &) {
            open = TOpenFile{};
            ForgetFolder();
            EnsureFolderOf(fitxer);
            try {
                append();
            } catch (const std::exception &) {
                // The next entry opens the file again.
                open = TOpenFile{};
                throw;
            }
        }
    } catch (const std::exception &e) {
        throw AppError(e.what());
    }
}

void TGuardarLogThread::ForgetFolder() {
    // The log and error writers hold different mutexes but share folderChecked_, so it has a guard
    // of its own.
    std::lock_guard<std::mutex> g(folderGuard_);
    folderChecked_.clear();
}

void TGuardarLogThread::EnsureFolderOf(const std::string &file) {
    const auto slash = file.find_last_of(WindowsPaths ? "\\/" : "/");
    if (slash == std::string::npos)
        return;
    const std::string folder = file.substr(0, slash);
    std::lock_guard<std::mutex> g(folderGuard_);
    if (folder == folderChecked_)
        return;
    // The folder is remembered only after this succeeds; a failure is tried again by the next
    // entry.
    privatefile::EnsurePrivateFolder(folder);
    folderChecked_ = folder;
}

// ---------------------------------------------------------------- scheduler

TTimerAppService::TTimerAppService(TEventLoop &AOwner, std::string nom)
    : TTimer(AOwner), TagName(std::move(nom)) {}

// Times are minutes of the day, and slots lie at start plus multiples of rep. With start 480 and
// rep 60, a run at 500 gives d = 21 and k = 60, so 540 (09:00) today. A run at 100 belongs to
// yesterday's cycle: d = -379 + 1440 = 1061, k = 1080, and the next run is 480 + 1080 - 1440 = 120
// (02:00) today.
TNextRun NextPeriodicRun(int32_t start, int32_t rep, int32_t nowMin) {
    // d counts from the start of the cycle the run belongs to; a run before today's start minute
    // belongs to the cycle that began at the start minute of the previous day.
    int32_t d = nowMin - start + 1;
    const bool previousCycle = d < 0;
    if (previousCycle)
        d += 1440;
    // A full day is the fallback, used when rep is below 1 or no further multiple of it fits in
    // the cycle. With start 480 and rep 0, a run at 500 is followed by one at 480 tomorrow.
    int32_t k = 1440;
    if (rep >= 1) {
        // Picks the first slot at or beyond d. With start 480 and rep 500, a run at 1439 has d =
        // 960 and k = 1000, which wraps round to minute 40 of tomorrow.
        for (int32_t step = rep; step <= 1440; step += rep) {
            if (step >= d) {
                k = step;
                break;
            }
        }
    }
    // The cycle began yesterday, so the result falls on today and one day is taken off.
    if (previousCycle)
        return {start + k - 1440, false};
    // A slot at 23:59 (start + k = 1439) goes to the next day as well.
    return {(k + start) % 1440, k + start >= 1439};
}

std::string TAppService::FolderOfImagePath(const std::string &imagePath) {
    std::string p = imagePath;
    if (!p.empty() && p.front() == '"') {
        p.erase(0, 1);
        // Arguments after the closing quote are not part of the path.
        auto close = p.find('"');
        if (close != std::string::npos)
            p.erase(close);
    } else if (!p.empty() && p.back() == '"') {
        p.pop_back();
    }
    auto pos = p.find_last_of(WindowsPaths ? "\\/:" : "/");
    if (pos == std::string::npos)
        return {};
    return p.substr(0, pos + 1);
}

// The log writer goes in first, so that later steps can already log. A settings store that cannot
// be opened or written stops the start with an exception, but an unsuitable data folder does not:
// the service then runs without log files and the problem is recorded.
TAppService::TAppService(TEventLoop &tOwner, TAppServiceOptions options)
    : AOwner(tOwner), options_(std::move(options)) {
    writer_ = std::make_shared<TGuardarLogThread>(AOwner.ClockPtr());
    LogWriter.store(writer_);
    try {
        {
            TAPIRegistry reg(AppServiceName, true);
            reg.WriteString(catalogue::Description, AppDisplayName + " - " + AppVersion);
            // Without a folder in ImagePath the logs would land in the root or the current
            // folder; the executable's own folder is where they belong.
            pathServei =
                DataFolder(reg.ReadString(catalogue::ImagePath),
                           options_.exeFolder.empty() ? FolderOfImagePath(ExePath()) : options_.exeFolder);
            try {
                privatefile::CheckDataFolder(pathServei);
            } catch (const std::exception &e) {
                dataFolderProblem_ = e.what();
            }
            const std::string logs = pathServei + "logs";
            if (dataFolderProblem_.empty()) {
                // Made (or refused) by the first entry written: a logs/ folder that cannot be
                // made is a log that cannot be written, which never stops synchronisation.
                LogFileTemplate = logs + PathSeparator + "log_%s.log";
                ErrorFileTemplate = logs + PathSeparator + "error_%s.log";
            } else {
                // Cleared explicitly, since the templates are globals and may still hold names
                // from an earlier service object.
                LogFileTemplate = std::string();
                ErrorFileTemplate = std::string();
                TLogFailures::Record(dataFolderProblem_);
            }
        }
        GuardarLogNotice(AppProgramName + ": Start - " + AppVersion + "\r\n");
    } catch (const std::exception &e) {
        // The destructor does not run when a constructor throws, so the writer is withdrawn here.
        // The exchange works on a copy because, on a mismatch, it overwrites its first argument
        // with the current value.
        std::shared_ptr<TGuardarLogThread> mine = writer_;
        LogWriter.compare_exchange_strong(mine, nullptr);
        throw AppError(e.what());
    }
}

TAppService::~TAppService() {
    std::shared_ptr<TGuardarLogThread> mine = writer_;
    // Cleared only if it is still this object's writer; one installed by a later service stays in
    // place.
    LogWriter.compare_exchange_strong(mine, nullptr);
    writer_.reset();
    // The timers' handlers capture this, so the timers must not outlive the object.
    Timer_Control.clear();
}

void TAppService::AfterInstall() {
    TAPIRegistry reg(AppServiceName, true);
    // A placeholder until the service first starts, when the constructor writes the display name
    // and version over it.
    reg.WriteString(catalogue::Description, AppProgramName + " - PRE-INSTAL");
}

// Keeps the day's log files open for the lifetime of this object, which saves opening a file per
// entry. The hold is a flag and not a count, so with nested objects the first one destroyed ends
// it.
TAppService::THeldLogFiles::THeldLogFiles() {
    if (auto w = LogWriter.load())
        w->Hold(true);
}

TAppService::THeldLogFiles::~THeldLogFiles() {
    if (auto w = LogWriter.load())
        w->Hold(false);
}

std::string TAppService::DataFolder(const std::string &imagePath, const std::string &fallback) {
    const std::string folder = FolderOfImagePath(imagePath);
    // The folder from ImagePath wins; the fallback "/opt/app" would become "/opt/app/", ready for
    // a name to be appended.
    return folder.empty() ? WithSeparator(fallback) : folder;
}

// Receives the text of log and error entries alike; an empty function switches the echo off.
void TAppService::SetLogEcho(std::function<void(const std::string &)> echo) {
    auto &st = LogState();
    std::lock_guard<std::mutex> g(st.m);
    st.echo = std::move(echo);
}

void TAppService::SetNoticeSink(std::function<void(const std::string &)> sink) {
    auto &st = LogState();
    std::lock_guard<std::mutex> g(st.m);
    st.notice = std::move(sink);
}

void TAppService::Notice(const std::string &s) {
    std::function<void(const std::string &)> notice;
    {
        auto &st = LogState();
        std::lock_guard<std::mutex> g(st.m);
        // Copied under the lock and called outside it, so a sink may itself log or replace the
        // sink without deadlocking on this mutex.
        notice = st.notice;
    }
    if (notice)
        notice(s);
}

// For messages that should reach the notice sink as well as the log file.
void TAppService::GuardarLogNotice(const std::string &s) {
    GuardarLog(s);
    Notice(s);
}

namespace {

void Echo(const std::string &s) {
    std::function<void(const std::string &)> echo;
    {
        auto &st = LogState();
        std::lock_guard<std::mutex> g(st.m);
        echo = st.echo;
    }
    if (echo)
        echo(s);
}

} // namespace

namespace {

// Shared path of log and error entries; the member pointer selects the file. The echo comes first,
// so it is given even when there is no writer or the write fails. A write failure ends in
// TLogFailures, so a full disk does not interrupt a job.
void WriteThroughLogWriter(const std::string &s, void (TGuardarLogThread::*write)(const std::string &)) {
    Echo(s);
    try {
        if (auto w = LogWriter.load())
            ((*w).*write)(s);
    } catch (const std::exception &e) {
        TLogFailures::Record(e.what());
    }
}

} // namespace

void TAppService::GuardarLog(const std::string &s) {
    WriteThroughLogWriter(s, &TGuardarLogThread::GuardarLog);
}

void TAppService::GuardarError(const std::string &s) {
    WriteThroughLogWriter(s, &TGuardarLogThread::GuardarError);
}

// For tag X, day 5 and minute 510 the line reads: Next "X" day 05 at 08:30.
std::string TAppService::NextLine(const std::string &tagName, int32_t day, int32_t minute) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " day %.2d at %.2d:%.2d", day, minute / 60, minute % 60);
    return "Next \"" + tagName + "\"" + buf;
}

// Returns a timer that is still disabled, so the caller can attach its handler before the first
// tick. Timer_Control owns it through a unique_ptr, which keeps the reference valid when the
// vector grows.
TTimerAppService &TAppService::NewTimer(const std::string &nom, TEventExecute procedure_to_execute,
                                        int32_t iniciar_seg) {
    Timer_Control.push_back(std::make_unique<TTimerAppService>(AOwner, nom));
    TTimerAppService &T = *Timer_Control.back();
    T.SetEnabled(false);
    T.OnTimerExecute = std::move(procedure_to_execute);
    // The option, when set, replaces the delay given by the caller. Widening to 64 bits comes
    // before the multiplication: 3,000,000 seconds is 3,000,000,000 ms, beyond a 32-bit integer.
    int64_t ms = options_.firstCheckDelay ? options_.firstCheckDelay->count() : int64_t{iniciar_seg} * 1000;
    // A timer with no interval never fires; the first check must still come.
    T.SetInterval(ms > 0 ? ms : 1);
    return T;
}

// Adds a job that runs on a stored day from a given minute on. A forced job is made due at once
// and tolerates unreadable settings; otherwise the start time must be readable now, or the
// exception goes to the caller before the timer is enabled.
void TAppService::TimerPeriodically_Afegir(const std::string &nom, TEventExecute procedure_to_execute,
                                           int32_t iniciar_seg, bool force_on_start_service) {
    TTimerAppService &T = NewTimer(nom, std::move(procedure_to_execute), iniciar_seg);
    T.OnTimer = [this](TTimer &t) { TimerPeriodicallyTimer(static_cast<TTimerAppService &>(t)); };
    if (force_on_start_service) {
        // Settings that cannot be read now must not leave the job unscheduled for the life of
        // the process: every check tries them again.
        T.MinutSeguent = 0;
        T.ForcedRunPending = true;
        // On failure ForcedRunPending stays set, and each tick tries again before it looks at the
        // schedule.
        if (auto reg = ReadableSettings(T))
            StoreForcedRunDay(T, *reg);
    } else {
        TAPIRegistry reg(AppConfFolder, true);
        const std::string dayName = nom + catalogue::kPeriodicallyDay;
        T.MinutSeguent = reg.ReadInteger(nom + catalogue::kPeriodicallyStartTime);
        int32_t day;
        try {
            day = reg.ReadInteger(dayName);
        } catch (const std::exception &) {
            day = AOwner.Clock().LocalNow().day;
            // A missing day, or one that is not an integer, is set to today, because a tick cannot
            // decide without it.
            reg.WriteInteger(dayName, day);
        }
        GuardarLog(NextLine(T.TagName, day, T.MinutSeguent));
    }
    T.SetEnabled(true);
}

// Adds a job that runs on each tick, with the pause between runs taken from its frequency setting.
void TAppService::TimerRepeatedly_Afegir(const std::string &nom, TEventExecute procedure_to_execute,
                                         int32_t iniciar_seg) {
    TTimerAppService &T = NewTimer(nom, std::move(procedure_to_execute), iniciar_seg);
    T.OnTimer = [this](TTimer &t) { TimerRepeatedlyTimer(static_cast<TTimerAppService &>(t)); };
    T.SetEnabled(true);
}

// Fills the three output arguments in order, so a failure partway leaves the earlier ones already
// changed. An absent URL or user name comes back empty; the password is stored encoded and decoded
// here.
void TAppService::API_BasicAuthenticator(const std::string &nom, std::string &url,
                                         std::string &basicAuthUsername, std::string &basicAuthPassword) {
    TAPIRegistry reg(AppConfFolder, true);
    url = reg.ReadString(nom + catalogue::kApiUrl);
    basicAuthUsername = reg.ReadString(nom + catalogue::kApiBasicAuthUsername);
    basicAuthPassword =
        TCrypt::DecodePWDEx(reg.ReadString(nom + catalogue::kApiBasicAuthPassword), PwdSecurityString());
}

// Skips a reason equal to the last one logged for this timer, so a lasting fault does not fill the
// log at each check. ReadableSettings clears the memory once the store can be read, and a later
// fault is then logged anew.
void TAppService::ReportSettingsFailure(TTimerAppService &T, const std::string &reason) {
    if (reason == T.SettingsFailureLogged)
        return;
    GuardarLogNotice(AppServiceName + ": \"" + T.TagName + "\" ERROR: The settings cannot be read (" +
                     reason + ")" + "\r\n");
    T.SettingsFailureLogged = reason;
}

// Returns null after reporting the failure, so callers only have to test the pointer.
std::unique_ptr<TAPIRegistry> TAppService::ReadableSettings(TTimerAppService &T) {
    try {
        auto reg = std::make_unique<TAPIRegistry>(AppConfFolder, true);
        // A damaged or unreadable store fails here rather than halfway through a check.
        (void)reg->ListValues();
        T.SettingsFailureLogged.clear();
        return reg;
    } catch (const std::exception &e) {
        ReportSettingsFailure(T, e.what());
        return nullptr;
    }
}

// Makes the job due immediately: the stored day equals today and minute 0 has always passed. The
// pending flag is cleared only after the write succeeded, so a failed write is repeated at the
// next tick.
bool TAppService::StoreForcedRunDay(TTimerAppService &T, TAPIRegistry &reg) {
    try {
        reg.WriteInteger(T.TagName + catalogue::kPeriodicallyDay, AOwner.Clock().LocalNow().day);
    } catch (const std::exception &e) {
        ReportSettingsFailure(T, e.what());
        return false;
    }
    T.MinutSeguent = 0;
    T.ForcedRunPending = false;
    return true;
}

namespace {

// Enables a job's timer again when its tick ends, on every path.
struct TReEnable {
    TTimer &timer;
    ~TReEnable() { timer.SetEnabled(true); }
};

} // namespace

void TAppService::TimerPeriodicallyTimer(TTimerAppService &T) {
    // Stops further ticks while the job runs, even if the job lets the event loop process events.
    T.SetEnabled(false);
    // Replaces the start delay set by NewTimer with the regular check interval.
    T.SetInterval(CheckIntervalMs());
    // Placed before the first return, so that the early exits below also leave the timer running.
    TReEnable reEnable{T};

    const std::string &N = T.TagName;
    const std::string descName = N + catalogue::kPeriodicallyDescripcio;
    const std::unique_ptr<TAPIRegistry> settings = ReadableSettings(T);
    if (!settings || (T.ForcedRunPending && !StoreForcedRunDay(T, *settings)))
        return;
    TAPIRegistry &reg = *settings;
    try {
        int32_t rep = 0;
        int32_t start = 0;
        try {
            rep = reg.ReadInteger(N + catalogue::kPeriodicallyRepetitions);
            start = reg.ReadInteger(N + catalogue::kPeriodicallyStartTime);
            // Minutes of a day run from 0 (00:00) to 1439 (23:59); NextPeriodicRun relies on that
            // range.
            if (start < 0 || start > 1439)
                throw AppError("Value out of range for '" + N + catalogue::kPeriodicallyStartTime + "'");
            // An optional check by the job itself; a non-empty answer is the reason it cannot run
            // yet.
            if (T.NotReady)
                if (const std::string why = T.NotReady(reg); !why.empty())
                    throw AppError(why);
        } catch (const std::exception &e) {
            // A server without a desktop has no settings program: the hint names the command too.
            std::string desc = reg.ReadString(descName);
            throw AppError(AppServiceName + ": \"" + desc + "\" NOT ready (" + e.what() + ")." + "\r\n" +
                           "  --> Execute \"" + AppProgramName + "_Settings\" to finish installation, or \"" +
                           AppProgramName + " config defaults\" and \"" + AppProgramName +
                           " config set NAME VALUE\" (" + AppProgramName + " config --help)");
        }

        // The one "now" of this tick: the run and the day written for the next run both use it,
        // so a run that crosses midnight does not skip a day.
        const dt::LocalTime now = AOwner.Clock().LocalNow();
        const int32_t nowMin = now.hour * 60 + now.minute;
        const int32_t today = now.day;
        const std::string dayName = N + catalogue::kPeriodicallyDay;
        // Read from the store at each tick, so a day changed from outside is honoured; only the
        // minute is kept in memory.
        const int32_t day = reg.ReadInteger(dayName);

        if (today < day)
            return;
        // Handles the turn of the month. On 31 January with the next run stored as day 1, 31 is
        // greater than 1 and the run would look overdue; this holds it back until the 1st.
        if (today == now.daysInMonth && day != today)
            return;
        // The minute matters only on the stored day itself. If today is the 12th and the stored
        // day the 10th, the run is overdue and starts at any time.
        if (today == day && nowMin < T.MinutSeguent)
            return;

        const std::string desc = reg.ReadString(descName);
        GuardarLog("************** " + desc + " ****************");
        // If the job throws, the day and minute below stay as they were, so the job is still due
        // and the next check tries it again.
        if (T.OnTimerExecute)
            T.OnTimerExecute();

        // Based on the time the run began. With start 480 and rep 60, a run from 08:00 to 09:10
        // gets 09:00 as its next slot, which has passed, so the next check starts it again.
        const TNextRun next = NextPeriodicRun(start, rep, nowMin);
        const int32_t nextDay = next.tomorrow ? DayAfter(now) : today;
        // Stored before the minute in memory changes; if the write fails, both keep their old
        // values and the job remains due.
        reg.WriteInteger(dayName, nextDay);
        T.MinutSeguent = next.minute;

        GuardarLog(NextLine(T.TagName, nextDay, T.MinutSeguent));
        if (OnScheduled)
            OnScheduled(T, nextDay);
        GuardarLog("************ END. \"" + desc + "\" *************" + "\r\n");
    } catch (const std::exception &e) {
        std::string desc = reg.ReadString(descName);
        GuardarLogNotice(AppServiceName + ": \"" + desc + "\" ERROR: " + e.what() + "\r\n");
    }
}

// Runs the job on each tick and arms the timer again at the end, so the pause is counted from the
// end of one run to the next tick and runs do not overlap.
void TAppService::TimerRepeatedlyTimer(TTimerAppService &T) {
    T.SetEnabled(false);
    int32_t freq = 1;
    struct TRearm {
        TTimer &timer;
        // A reference, because the frequency is read only after this object is built and the
        // destructor must see the final value. If that read fails, the initial 1 applies and the
        // job is tried again after one check interval.
        const int32_t &freq;
        int64_t minute;
        ~TRearm() {
            // Multiplied in 64 bits: a frequency of 15 with a check interval of 60,000 ms gives
            // 900,000 ms.
            timer.SetInterval(int64_t{freq} * minute);
            timer.SetEnabled(true);
        }
    } rearm{T, freq, CheckIntervalMs()};

    const std::string &N = T.TagName;
    const std::string descName = N + catalogue::kRepeatedlyDescripcio;
    // Opened after the rearm object exists, so a store that cannot be opened does not leave the
    // timer disabled.
    TAPIRegistry reg(AppConfFolder, true);
    std::string desc;
    // Tells a description that was read and is empty from one not read yet, so the error path
    // reads it only when needed.
    bool haveDesc = false;
    try {
        // Below one minute the job would run without pause.
        freq = std::max<int32_t>(1, reg.ReadInteger(N + catalogue::kRepeatedlyFrequency));
        desc = reg.ReadString(descName);
        haveDesc = true;
        GuardarLog("************** " + desc + " ****************");
        if (T.OnTimerExecute)
            T.OnTimerExecute();
        GuardarLog("*********** END. \"" + desc + "\" **************" + "\r\n");
    } catch (const std::exception &e) {
        if (!haveDesc)
            desc = reg.ReadString(descName);
        GuardarLog(AppServiceName + ": \"" + desc + "\" ERROR: " + e.what() + "\r\n");
    }
}
