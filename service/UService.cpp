#include "service/UService.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/EventLoop.h"
#include "Generics/Json.h"
#include "Generics/Parameters.h"
#include "Generics/RunLock.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/StopFlag.h"
#include "Generics/StrUtils.h"
#include "Generics/TestHooks.h"
#include "service/LogRetention.h"
#include "sync/LastVorlanQuery.h"
#include "sync/RefreshCycle.h"
#include "vorlan_api/GetVorlanRequest.h"

#include <chrono>
#include <ctime>

TBS2_TemplateService_Service::TBS2_TemplateService_Service(TDM_BS2API &bs2api, TdmGetVorlanRequest &vorlan,
                                                           TdmLastVorlanQuery &journal)
    : Log(&TAppService::GuardarLog), DM_BS2API(bs2api), dmGetVorlanRequest(vorlan),
      dmLastVorlanQuery(journal) {}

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
        if (report_)
            report_->SetNextRun(
                NextRunMoment(dt::ToLocal(std::chrono::system_clock::now()), day, timer.MinutSeguent));
    };
    try {
        appService.TimerPeriodically_Afegir(
            "refresh-users",
            [this] {
                // A stop request (SIGTERM, the Windows stop control) ends the run between two
                // employees, so that the service stops within seconds of it.
                syncrun::TRunOptions run;
                run.stopRequested = [] { return ProcessStopRequested(); };
                TimerRefreshUsers(run);
            },
            kFirstCheckSeconds, true);
        serviceFolder_ = appService.pathServei;
    } catch (const std::exception &e) {
        if (Log)
            Log(AppProgramName + ": ERROR on \"ServiceExecute: \"" + e.what() + "\r\n");
    }
    // Old log and audit files go once a day (log-retention-days; 0 keeps them all).
    logretention::TDailyPruner pruner(
        loop, [this] { return serviceFolder_; }, Log,
        options.firstCheckDelay.value_or(std::chrono::seconds(kFirstCheckSeconds)));
    loop.Run();
}

void TBS2_TemplateService_Service::ServiceStop() {
    if (Log)
        Log("Service Stopped");
}

syncrun::TRunOutcome TBS2_TemplateService_Service::TimerRefreshUsers(const syncrun::TRunOptions &options) {
    TCycle cycle;
    cycle.title = "upgrades from VORLAN to BS2 (" + std::to_string(++refreshCounter_) + ")";
    cycle.request.run = options;
    return RunCycle(std::move(cycle));
}

syncrun::TRunOutcome TBS2_TemplateService_Service::RunCycle(TCycle cycle, bool lockHeld) {
    TLogFailures::BeginPeriod();
    const TAppService::THeldLogFiles held;
    if (Log)
        Log("START " + cycle.title);
    // One cycle at a time on this journal, whichever process runs it.
    std::unique_ptr<TRunLock> lock;
    if (!lockHeld) {
        try {
            lock = std::make_unique<TRunLock>(serviceFolder_ + TdmLastVorlanQuery::FileName + ".lock");
            lock->Acquire();
        } catch (const std::exception &e) {
            TLogFailures::Record(e.what());
        }
    }
    if (!report_)
        report_ = std::make_unique<runreport::TCycleReport>(serviceFolder_);
    if (cycle.recordsStatus)
        report_->Begin();
    else
        report_->BeginAudit();

    syncrun::TCycleRequest &request = cycle.request;
    request.journalFolder = serviceFolder_;
    if (auto batch = testhooks::Get(testhooks::kApplyBatch))
        if (auto n = strutil::TryParseInt32(*batch); n && *n > 0)
            request.run.batch = static_cast<size_t>(*n);
    const auto onApplied = request.run.onApplied;
    request.run.onApplied = [this, &onApplied](const syncrun::TDecision &d, const syncrun::TApplied &a) {
        report_->Audit(d, a);
        if (onApplied)
            onApplied(d, a);
    };
    syncrun::TRunOutcome outcome =
        syncrun::RunRefreshCycle(dmGetVorlanRequest, DM_BS2API, dmLastVorlanQuery, std::move(request), Log);
    if (Log)
        Log("END " + cycle.title + "\r\n");
    lastLogError_ = TLogFailures::LastError();
    if (cycle.recordsStatus)
        report_->End(outcome, lastLogError_);
    else
        report_->CloseAudit();
    return outcome;
}

dt::TDateTime NextRunMoment(const dt::LocalTime &now, int32_t day, int32_t minute) {
    std::tm tm{};
    tm.tm_year = now.year - 1900;
    tm.tm_mon = now.month - 1;
    tm.tm_mday = now.day;
    tm.tm_hour = minute / 60;
    tm.tm_min = minute % 60;
    tm.tm_isdst = -1;
    if (day != now.day) {
        // The next date with that day of the month: tomorrow in every schedule the service keeps.
        for (int step = 0; step < 62 && tm.tm_mday != day; ++step) {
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
    const std::time_t t = std::mktime(&tm);
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::from_time_t(t));
}
