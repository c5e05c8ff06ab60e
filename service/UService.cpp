#include "service/UService.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/EventLoop.h"
#include "Generics/Json.h"
#include "Generics/Parameters.h"
#include "sync/RefreshCycle.h"
#include "vorlan_api/GetVorlanRequest.h"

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
    try {
        appService.TimerPeriodically_Afegir(
            "refresh-users", [this] { TimerRefreshUsers(); }, kFirstCheckSeconds, true);
        serviceFolder_ = appService.pathServei;
    } catch (const std::exception &e) {
        if (Log)
            Log(AppProgramName + ": ERROR on \"ServiceExecute: \"" + e.what() + "\r\n");
    }
    loop.Run();
}

void TBS2_TemplateService_Service::ServiceStop() {
    if (Log)
        Log("Service Stopped");
}

syncrun::TRunOutcome TBS2_TemplateService_Service::TimerRefreshUsers(const syncrun::TRunOptions &options) {
    const int32_t n = ++refreshCounter_;
    if (Log)
        Log("START upgrades from VORLAN to BS2 (" + std::to_string(n) + ")");
    syncrun::TCycleRequest request;
    request.journalFolder = serviceFolder_;
    request.run = options;
    syncrun::TRunOutcome outcome =
        syncrun::RunRefreshCycle(dmGetVorlanRequest, DM_BS2API, dmLastVorlanQuery, request, Log);
    if (Log)
        Log("END upgrades from VORLAN to BS2 (" + std::to_string(n) + ")\r\n");
    return outcome;
}
