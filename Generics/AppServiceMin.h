#pragma once

#include "Generics/DateTime.h"
#include "Generics/EventLoop.h"

#include "Generics/PrivateFile.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// ---------------------------------------------------------------- log writer

// A process-wide file-name template: a folder, "logs", and "log_%s.log" or "error_%s.log";
// %s stands for the day as yyyymmdd. Safe to read while another thread sets it.
class TFileTemplate {
public:
    TFileTemplate &operator=(const std::string &value);
    std::string Get() const;
    // The template with the day put in place of %s; empty while the template is unset.
    std::string ForDay(const dt::LocalTime &day) const;

private:
    mutable std::mutex m_;
    std::string value_;
    // The last name ForDay made, for the template dayOf_ and that day.
    mutable std::string dayOf_, dayName_;
    mutable int dayYear_ = -1, dayMonth_ = 0, dayDay_ = 0;
};

extern TFileTemplate LogFileTemplate;
extern TFileTemplate ErrorFileTemplate;

// Appends time-stamped entries to a text file: local date and time in the process locale's
// short-date and long-time forms (LC_TIME "%x %X"), " - ", the message unchanged, CR LF.
class TGuardarFitxer {
public:
    explicit TGuardarFitxer(std::shared_ptr<TClock> clock = nullptr);
    // Appends the entry for `s` to `fitxer`, creating the file when missing. The entry goes to
    // the file in one append, so a crash loses at most the entry being written.
    void Guardar(const std::string &fitxer, const std::string &s);
    void Guardar(const std::string &fitxer, const std::string &s, const dt::LocalTime &when);

    // The stamp and separator that begin an entry written at `when`.
    static std::string EntryPrefix(const dt::LocalTime &when);
    // The whole entry for `s` written at `when`.
    static std::string Entry(const std::string &s, const dt::LocalTime &when);

    TClock &Clock() const { return *clock_; }

private:
    std::shared_ptr<TClock> clock_;
};

// The service's writer of the day's log and error files. Writes of one file kind never overlap;
// a log write and an error write may. Nothing runs on a thread of its own: each write happens on
// the caller's thread, which continues when its entry is in the file.
class TGuardarLogThread {
public:
    explicit TGuardarLogThread(std::shared_ptr<TClock> clock = nullptr);
    virtual ~TGuardarLogThread();
    TGuardarLogThread(const TGuardarLogThread &) = delete;
    TGuardarLogThread &operator=(const TGuardarLogThread &) = delete;

    // Write `s` to today's log (error) file. Failures reach the caller as AppError carrying the
    // first error's message. Nothing is written while the template is unset.
    void GuardarLog(const std::string &s);
    void GuardarError(const std::string &s);

    // While held, the day's files stay open from one entry to the next (another file is opened
    // when the day changes, and when the file was removed), so that an entry costs one write rather
    // than an open, a write and a close; released, each entry opens and closes its file again. A
    // run holds them.
    void Hold(bool held);

private:
    struct TOpenFile {
        std::string name;
        std::unique_ptr<privatefile::TAppendFile> file;
    };
    void Write(std::mutex &guard, const TFileTemplate &tpl, TOpenFile &open, const std::string &s);
    // The folder of a log file, made or checked (privatefile::EnsurePrivateFolder) before the
    // first entry goes there, and again after a write that failed (ForgetFolder).
    void EnsureFolderOf(const std::string &file);
    void ForgetFolder();

    std::mutex semafor_log;
    std::mutex semafor_error;
    std::mutex folderGuard_;
    std::string folderChecked_; // the folder last made or checked; empty for none
    TGuardarFitxer gf;
    bool held_ = false;
    TOpenFile openLog_, openError_;
};

// The process's writer, created and destroyed by TAppService; empty before and after. Logging
// while it is empty writes nothing.
extern std::atomic<std::shared_ptr<TGuardarLogThread>> LogWriter;

// Failures to write the log through the class-wide entry points. They never stop the work: each
// is kept, and the first of a period (a refresh cycle) is reported outside the log
// (ReportSystemError), so a log that cannot be written never silences synchronisation.
class TLogFailures {
public:
    // A period begins: the last failure is forgotten and the next one reported again.
    static void BeginPeriod();
    // The last failure of the period; empty when none.
    static std::string LastError();
    // Keeps `message` and reports it when it is the period's first.
    static void Record(const std::string &message);
};

// ---------------------------------------------------------------- scheduler

class TAPIRegistry;

// A scheduled job.
using TEventExecute = std::function<void()>;

// A job's timer; TagName is the job name and the prefix of all of the job's setting names.
class TTimerAppService : public TTimer {
public:
    TTimerAppService(TEventLoop &AOwner, std::string nom);

    std::string TagName;
    // Periodic jobs: minute of the day at which the next run is due, on the stored day.
    int32_t MinutSeguent = 0;
    TEventExecute OnTimerExecute;

    // A forced first run whose day could not be stored when the job was added (the settings
    // unreadable then): the first check that can read the settings stores it and runs the job.
    bool ForcedRunPending = false;
    // The settings failure last logged for this job, so that a store that stays unreadable is
    // reported once, not at every check; empty while the settings read.
    std::string SettingsFailureLogged;

    // Periodic jobs: why the job's own settings do not let it run yet (empty when they do).
    // Asked at every check with the schedule; a reason makes the check a "NOT ready" one.
    std::function<std::string(TAPIRegistry &)> NotReady;
};

// Next run of a periodic job whose daily cycle starts at minute `start` and repeats every `rep`
// minutes, after a run at minute `nowMin`: minute of the day and whether it falls tomorrow.
struct TNextRun {
    int32_t minute = 0;
    bool tomorrow = false;
    bool operator==(const TNextRun &) const = default;
};
TNextRun NextPeriodicRun(int32_t start, int32_t rep, int32_t nowMin);

struct TAppServiceOptions {
    // Stands in for the running executable's folder (used when ImagePath gives no folder).
    std::string exeFolder;
    // Replaces every job's first-check delay (iniciar_seg) when set.
    std::optional<std::chrono::milliseconds> firstCheckDelay;
    // Replaces the minute between two checks of a job when set (tests of a real process).
    std::optional<std::chrono::milliseconds> checkInterval;
};

// The service's support object: registers the description, finds the service folder, prepares
// the logs and the log writer, and runs named jobs on the owner loop's thread.
class TAppService {
public:
    // Fails with AppError carrying the first error's message. A logs/ folder that cannot be made
    // fails nothing: the writes that then fail are kept and reported as any failure to write the
    // log. In a data folder that other users can plant files in (privatefile::CheckDataFolder)
    // nothing is logged; DataFolderProblem says why.
    explicit TAppService(TEventLoop &tOwner, TAppServiceOptions options = {});
    virtual ~TAppService();
    TAppService(const TAppService &) = delete;
    TAppService &operator=(const TAppService &) = delete;

    // Folder of the service executable, ending with a path separator.
    std::string pathServei;
    // Why the data folder is refused; empty when it is not.
    const std::string &DataFolderProblem() const { return dataFolderProblem_; }

    static void AfterInstall();

    void TimerPeriodically_Afegir(const std::string &nom, TEventExecute procedure_to_execute,
                                  int32_t iniciar_seg, bool force_on_start_service);
    void TimerRepeatedly_Afegir(const std::string &nom, TEventExecute procedure_to_execute,
                                int32_t iniciar_seg);
    void API_BasicAuthenticator(const std::string &nom, std::string &url, std::string &basicAuthUsername,
                                std::string &basicAuthPassword);

    // Write through LogWriter. A failure is kept by TLogFailures and goes no further.
    static void GuardarLog(const std::string &s);
    static void GuardarError(const std::string &s);
    // Every line logged is also handed here (the terminal of a run by hand); unset for none.
    static void SetLogEcho(std::function<void(const std::string &)> echo);
    // The log files held open while it lives (TGuardarLogThread::Hold): for one run.
    class THeldLogFiles {
    public:
        THeldLogFiles();
        ~THeldLogFiles();
        THeldLogFiles(const THeldLogFiles &) = delete;
        THeldLogFiles &operator=(const THeldLogFiles &) = delete;
    };

    // The service's data folder (journal, logs, audit, status), ending with a separator: the
    // folder of the executable the service's ImagePath names, or `fallback` (the running
    // executable's folder) when it names none.
    static std::string DataFolder(const std::string &imagePath, const std::string &fallback);

    // The operator's channel (the system journal under systemd): only lines without personal
    // data, that is the start, the stop, each cycle's outcome and the errors of the service and
    // its scheduler. Unset for none.
    static void SetNoticeSink(std::function<void(const std::string &)> sink);
    // A line for the operator's channel only.
    static void Notice(const std::string &s);
    // A line for the log and the operator's channel.
    static void GuardarLogNotice(const std::string &s);

    // Called after a periodic job's next run was stored: the job's timer and the day of the month
    // stored for it (its minute is the timer's MinutSeguent).
    std::function<void(const TTimerAppService &, int32_t day)> OnScheduled;

    // Time between two checks of a job once it has been looked at.
    static constexpr std::chrono::milliseconds CheckInterval{60000};

    const std::vector<std::unique_ptr<TTimerAppService>> &Timers() const { return Timer_Control; }

    // The folder part of the command line in ImagePath: the path without surrounding quotes and
    // without the arguments after a closing quote, up to and including the last separator.
    static std::string FolderOfImagePath(const std::string &imagePath);

private:
    int64_t CheckIntervalMs() const {
        return (options_.checkInterval ? *options_.checkInterval : CheckInterval).count();
    }
    TTimerAppService &NewTimer(const std::string &nom, TEventExecute procedure_to_execute,
                               int32_t iniciar_seg);
    void TimerPeriodicallyTimer(TTimerAppService &T);
    // The settings folder, opened and read whole; null when it cannot be, after logging why
    // (once per distinct failure).
    std::unique_ptr<TAPIRegistry> ReadableSettings(TTimerAppService &T);
    void ReportSettingsFailure(TTimerAppService &T, const std::string &reason);
    // Stores today as the day of a forced run; false (reported) when the settings refuse it.
    bool StoreForcedRunDay(TTimerAppService &T, TAPIRegistry &reg);
    void TimerRepeatedlyTimer(TTimerAppService &T);
    static std::string NextLine(const std::string &tagName, int32_t day, int32_t minute);

    TEventLoop &AOwner;
    std::vector<std::unique_ptr<TTimerAppService>> Timer_Control;
    TAppServiceOptions options_;
    std::shared_ptr<TGuardarLogThread> writer_;
    std::string dataFolderProblem_;
};
