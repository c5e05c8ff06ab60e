#pragma once

#include "Generics/AppServiceMin.h"
#include "service/RunReport.h"
#include "service/ServiceHost.h"
#include "sync/RefreshCycle.h"
#include "sync/RunOutcome.h"
#include "sync/VorlanToBS2.h"

#include <memory>
#include <string>

class TDM_BS2API;
class TdmGetVorlanRequest;
class TdmLastVorlanQuery;
class TEventLoop;

// The service module: gives the service its name, starts the scheduler with the job
// "refresh-users" and runs the refresh cycle on the service thread.
class TBS2_TemplateService_Service : public TServiceModule {
public:
    TBS2_TemplateService_Service(TDM_BS2API &bs2api, TdmGetVorlanRequest &vorlan,
                                 TdmLastVorlanQuery &journal);
    TBS2_TemplateService_Service(const TBS2_TemplateService_Service &) = delete;
    TBS2_TemplateService_Service &operator=(const TBS2_TemplateService_Service &) = delete;

    void ServiceCreate();
    void ServiceAfterInstall() override;
    // Runs on the service thread: creates the scheduler on `loop`, registers the job and serves
    // the loop until its stop request. Scheduler creation failures go to the caller.
    void ServiceExecute(TEventLoop &loop, const TAppServiceOptions &options = {}) override;
    void ServiceStop() override;

    // One refresh cycle and its outcome (RunCycle). The cycle holds the run lock beside the
    // journal, writes the status file and the audit trail, and keeps the log failure it met
    // (LastLogError). No cycle runs in a data folder that other users can plant files in, nor
    // without its lock file; with `waitForLock` false, a cycle that finds another process holding
    // the lock ends at once, before its first line (CycleWasBusy).
    syncrun::TRunOutcome TimerRefreshUsers(const syncrun::TRunOptions &options = {}, bool waitForLock = true);
    // The last cycle ended at once because another process held the lock; its message says so.
    bool CycleWasBusy() const { return busy_; }

    // One run as the service frames it, for a whole cycle and for sync --only: one at a time on
    // its journal (the run lock beside it, taken here unless the caller holds it already), the
    // log files held open and a new period of log failures (LastLogError), the START and END
    // lines around it, the audit trail, and for a cycle the status file, the metrics and the
    // alerts.
    struct TCycle {
        std::string title;         // after "START " and "END "; empty: the cycle's numbered title
        bool recordsStatus = true; // false: the audit trail only (sync --only)
        bool waitForLock = true;   // false: ends at once when another process holds the lock
        syncrun::TCycleRequest request;
    };
    syncrun::TRunOutcome RunCycle(TCycle cycle, bool lockHeld = false);
    // The last failure to write the log during the last cycle; empty when none.
    const std::string &LastLogError() const { return lastLogError_; }

    int32_t RefreshCounter() const { return refreshCounter_; }
    const std::string &ServiceFolder() const { return serviceFolder_; }
    void SetServiceFolder(const std::string &folder) { serviceFolder_ = folder; }

    // Where the module's own lines and the synchroniser's go; the scheduler's log by default.
    TLog Log;

    static constexpr int32_t kFirstCheckSeconds = 20;

private:
    // The alerts of a cycle whose outcome and status are written.
    void AlertAfter(const syncrun::TRunOutcome &outcome, const syncrun::TRunOptions &options);

    TDM_BS2API &DM_BS2API;
    TdmGetVorlanRequest &dmGetVorlanRequest;
    TdmLastVorlanQuery &dmLastVorlanQuery;
    int32_t refreshCounter_ = 0;
    std::string serviceFolder_;
    std::string lastLogError_;
    bool busy_ = false;
    std::unique_ptr<runreport::TCycleReport> report_;
};

// The moment (UTC) of a next run stored as a day of the month and a minute of the day, seen from
// the local time `now`: today when the day is today's, else the next date with that day.
dt::TDateTime NextRunMoment(const dt::LocalTime &now, int32_t day, int32_t minute);
