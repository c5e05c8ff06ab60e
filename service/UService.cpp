/*
 * Runs the VORLAN to BS2 refresh, on a schedule inside the service or on demand, and records how
 * each run went. Both ways meet in RunCycle, which checks the data folder, takes the run lock,
 * hands the request to syncrun::RunRefreshCycle and closes with the log, status and alerts.
 * serviceFolder_ has to be set before that, by ServiceExecute or SetServiceFolder, because the
 * lock, the journal and the report are all located from it. report_ lives on between runs, and the
 * scheduler also feeds it the next run's time through NextRunMoment.
 */
#include "service/UService.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/EventLoop.h"
#include "Generics/Json.h"
#include "Generics/Parameters.h"
#include "Generics/PrivateFile.h"
#include "Generics/RunLock.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/StopFlag.h"
#include "Generics/StrUtils.h"
#include "Generics/SystemReport.h"
#include "Generics/TestHooks.h"
#include "service/Alerts.h"
#include "service/LogRetention.h"
#include "sync/LastVorlanQuery.h"
#include "sync/Readiness.h"
#include "sync/RefreshCycle.h"
#include "vorlan_api/GetVorlanRequest.h"

#include <chrono>
#include <ctime>

// Stores the references and nothing more: main's Modules constructs the three clients after this
// object, so none of them may be used here.
TBS2_TemplateService_Service::TBS2_TemplateService_Service(TDM_BS2API &bs2api, TdmGetVorlanRequest &vorlan,
                                                           TdmLastVorlanQuery &journal)
    : Log(&TAppService::GuardarLog), DM_BS2API(bs2api), dmGetVorlanRequest(vorlan),
      dmLastVorlanQuery(journal) {}

// Has to run before the host functions, which read Name and DisplayName to register, remove or
// start the service.
void TBS2_TemplateService_Service::ServiceCreate() {
    InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", "", TProgramKind::Service);
    Name = AppServiceName;
    DisplayName = AppServiceDisplayName;
}

void TBS2_TemplateService_Service::ServiceAfterInstall() {
    TAppService::AfterInstall();
}

void TBS2_TemplateService_Service::ServiceExecute(TEventLoop &loop, const TAppServiceOptions &options) {
    TAppService appService(loop, options);
    appService.OnScheduled = [this](const TTimerAppService &timer, int32_t day) {
        // Until report_ exists (made below, or by the first RunCycle) a stored next run is not
        // passed on.
        if (report_)
            report_->SetNextRun(
                NextRunMoment(dt::ToLocal(std::chrono::system_clock::now()), day, timer.MinutSeguent));
    };
    // From here on a failure is logged and the loop is still served, so the service stays up and
    // can take its stop request.
    try {
        appService.TimerPeriodically_Afegir(
            "refresh-users",
            [this] {
                // A stop request (SIGTERM, the Windows stop control) ends the run between two
                // employees, so that the service stops within seconds of it.
                syncrun::TRunOptions run;
                // Asks the process-wide flag because the posted ServiceStop waits in the loop,
                // which cannot serve it while a cycle occupies this thread.
                run.stopRequested = [] { return ProcessStopRequested(); };
                TimerRefreshUsers(run);
            },
            kFirstCheckSeconds, true);
        // Until it is configured the service contacts nothing, and says what is missing.
        appService.Timers().back()->NotReady = [](TAPIRegistry &reg) {
            return syncrun::NotConfiguredReason(reg);
        };
        serviceFolder_ = appService.pathServei;
        // A cycle that a process left as running when it ended counts as failed from now on.
        if (appService.DataFolderProblem().empty()) {
            if (!report_)
                report_ = std::make_unique<runreport::TCycleReport>(serviceFolder_);
            report_->RecoverInterrupted();
        }
    } catch (const std::exception &e) {
        if (Log)
            Log(AppProgramName + ": ERROR on \"ServiceExecute: \"" + e.what() + "\r\n");
        TAppService::Notice(AppProgramName + ": ERROR on \"ServiceExecute: \"" + e.what());
    }
    // Old log and audit files go once a day (log-retention-days; 0 keeps them all).
    logretention::TDailyPruner pruner(
        loop, [this] { return serviceFolder_; }, Log,
        options.firstCheckDelay.value_or(std::chrono::seconds(kFirstCheckSeconds)));
    // Blocks until the host's posted request calls loop.Stop(). appService and pruner are locals,
    // so they last exactly as long as this call.
    loop.Run();
}

// Only announces the stop; the host ends the loop right after this returns.
void TBS2_TemplateService_Service::ServiceStop() {
    if (Log)
        Log("Service Stopped");
    TAppService::Notice("Service Stopped");
}

namespace {

// The outcome of a run that never reached RunRefreshCycle: failed, with the reason as its message
// and one moment for both start and end.
syncrun::TRunOutcome NotRun(const std::string &why) {
    syncrun::TRunOutcome outcome;
    outcome.state = syncrun::TRunState::Failed;
    outcome.message = why;
    outcome.started = outcome.ended =
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    return outcome;
}

} // namespace

syncrun::TRunOutcome TBS2_TemplateService_Service::TimerRefreshUsers(const syncrun::TRunOptions &options,
                                                                     bool waitForLock) {
    TCycle cycle;
    cycle.request.run = options;
    cycle.waitForLock = waitForLock;
    return RunCycle(std::move(cycle));
}

// A refused folder or a busy lock returns before the START line and leaves status and audit alone.
// A lock that cannot be had and a run that took place both go through `end`, so they get their END
// line and, for a cycle, a recorded outcome.
syncrun::TRunOutcome TBS2_TemplateService_Service::RunCycle(TCycle cycle, bool lockHeld) {
    TLogFailures::BeginPeriod();
    busy_ = false;
    // Nothing is read from or written into a data folder that other users can plant files in.
    try {
        privatefile::CheckDataFolder(serviceFolder_);
    } catch (const std::exception &e) {
        ReportSystemError(AppProgramName + ": no refresh cycle runs: " + e.what());
        lastLogError_.clear();
        return NotRun(e.what());
    }
    // One cycle at a time on this journal, whichever process runs it.
    std::unique_ptr<TRunLock> lock;
    // Kept instead of returned at once, so that the refusal is logged and recorded like a failed
    // cycle.
    std::string lockProblem;
    if (!lockHeld) {
        try {
            lock = std::make_unique<TRunLock>(serviceFolder_ + TdmLastVorlanQuery::FileName + ".lock");
            if (!lock->TryAcquire()) {
                if (!cycle.waitForLock) {
                    busy_ = true;
                    lastLogError_.clear();
                    const runreport::TStatusRead read = runreport::ReadStatus(serviceFolder_);
                    // The pid is named only when the status says running and that process is
                    // alive: the lock may belong to a sync --only, which leaves the status
                    // untouched, so the file can still describe an older cycle.
                    const bool named =
                        read.status && read.status->state == "running" && ProcessAlive(read.status->pid);
                    return NotRun(
                        "a refresh cycle is in progress" +
                        (named ? " (pid " + std::to_string(read.status->pid) + ")" : std::string()) +
                        "; try again when it has ended");
                }
                lock->Acquire();
            }
        } catch (const TRunLockError &e) {
            // Without the lock two cycles could write one journal at once.
            lockProblem = std::string(e.what()) + "; no refresh cycle runs without it";
        }
    }
    // Declared after `lock`, so it is destroyed first and the log files are let go before a lock
    // taken here is released.
    const TAppService::THeldLogFiles held;
    // Only untitled runs use up a number: with refreshCounter_ at 4 the next cycle is 5 and its
    // title ends in "(5)", while a titled run gets 0 and leaves the counter alone.
    const int32_t n = cycle.title.empty() ? ++refreshCounter_ : 0;
    const std::string title = n > 0 ? "upgrades from VORLAN to BS2 (" + std::to_string(n) + ")" : cycle.title;
    if (Log)
        Log("START " + title);
    // Made here when ServiceExecute has not done so, as under --run-once. It keeps the folder it
    // was made with, so the folder must be set before the first run.
    if (!report_)
        report_ = std::make_unique<runreport::TCycleReport>(serviceFolder_);
    // The cycle's request goes to the run; the alerts keep its stop request.
    syncrun::TRunOptions alertOptions;
    // Copied now because `end` runs after the request has been moved away.
    alertOptions.stopRequested = cycle.request.run.stopRequested;
    // The order matters: END is logged before LastError is read, so a failure to write that line
    // counts too, and the status is written before the alerts, which are given it.
    const auto end = [&](const syncrun::TRunOutcome &outcome) {
        if (Log)
            Log("END " + title + "\r\n");
        lastLogError_ = TLogFailures::LastError();
        if (cycle.recordsStatus) {
            report_->End(outcome, lastLogError_);
            // Counts and causes only: the operator's channel never gets a name or a nif.
            TAppService::Notice(
                syncrun::OutcomeLine("Refresh cycle " + std::to_string(n), outcome, lastLogError_));
            AlertAfter(outcome, alertOptions);
        } else {
            report_->CloseAudit();
        }
    };
    if (!lockProblem.empty()) {
        if (Log)
            Log("Refresh cycle refused: " + lockProblem);
        syncrun::TRunOutcome outcome = NotRun(lockProblem);
        if (cycle.recordsStatus)
            report_->Begin();
        end(outcome);
        return outcome;
    }
    if (cycle.recordsStatus)
        report_->Begin();
    else
        report_->BeginAudit();

    syncrun::TCycleRequest &request = cycle.request;
    request.journalFolder = serviceFolder_;
    // Only a positive number replaces the batch size; 0 or -3 leaves the request's own value.
    if (auto batch = testhooks::Get(testhooks::kApplyBatch))
        if (auto n = strutil::TryParseInt32(*batch); n && *n > 0)
            request.run.batch = static_cast<size_t>(*n);
    // The caller's callback is saved before the next statement overwrites it. The wrapper refers
    // to this local, which outlives the run, and writes the audit line before calling it.
    const auto onApplied = request.run.onApplied;
    request.run.onApplied = [this, &onApplied](const syncrun::TDecision &d, const syncrun::TApplied &a) {
        report_->Audit(d, a);
        if (onApplied)
            onApplied(d, a);
    };
    syncrun::TRunOutcome outcome =
        syncrun::RunRefreshCycle(dmGetVorlanRequest, DM_BS2API, dmLastVorlanQuery, std::move(request), Log);
    end(outcome);
    return outcome;
}

void TBS2_TemplateService_Service::AlertAfter(const syncrun::TRunOutcome &outcome,
                                              const syncrun::TRunOptions &options) {
    alerts::TAlertOptions alerting;
    alerting.cancel = options.stopRequested;
    alerts::AfterCycle(serviceFolder_, outcome, report_->Status(), Log, alerting);
}

// Compares days only, not times: at 10:00 on the 5th, day 5 and minute 540 give 09:00 that same
// day.
dt::TDateTime NextRunMoment(const dt::LocalTime &now, int32_t day, int32_t minute) {
    std::tm tm{};
    tm.tm_year = now.year - 1900;
    tm.tm_mon = now.month - 1;
    tm.tm_mday = now.day;
    tm.tm_hour = minute / 60;
    tm.tm_min = minute % 60;
    // Lets mktime decide whether daylight time applies on that date; a fixed value could put the
    // run an hour off for part of the year.
    tm.tm_isdst = -1;
    // Two 31sts are at most 62 days apart, so the limit reaches every real day of the month and
    // ends the search for an impossible one.
    if (day != now.day) {
        // The next date with that day of the month: tomorrow in every schedule the service keeps.
        for (int step = 0; step < 62 && tm.tm_mday != day; ++step) {
            // May step past the month's end; mktime on the copy turns it into a real date. From 31
            // January with day 1 and minute 90, 32 January becomes 1 February, the search stops,
            // and the result is 01:30 that day.
            ++tm.tm_mday;
            std::tm probe = tm;
            std::mktime(&probe);
            tm.tm_year = probe.tm_year;
            tm.tm_mon = probe.tm_mon;
            tm.tm_mday = probe.tm_mday;
            tm.tm_hour = minute / 60;
            tm.tm_min = minute % 60;
            tm.tm_isdst = -1;
        }
    }
    // Reads the fields as local time and returns the UTC moment.
    const std::time_t t = std::mktime(&tm);
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::from_time_t(t));
}
