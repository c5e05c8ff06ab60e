#include "service/UService.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/EventLoop.h"
#include "Generics/Json.h"
#include "Generics/Parameters.h"
#include "Generics/SettingsCatalogue.h"
#include "service/LogRetention.h"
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

namespace {
const char *const kRunErrorPrefix = "\"for JV in JA do\" ERROR: ";
} // namespace

bool TBS2_TemplateService_Service::TimerRefreshUsers() {
    const int32_t n = ++refreshCounter_;
    if (Log)
        Log("START upgrades from VORLAN to BS2 (" + std::to_string(n) + ")");
    bool completed = false;
    {
        TVorlanToBS2 sync(DM_BS2API, dmLastVorlanQuery);
        try {
            std::string center = TAPIRegistry::GetString(AppConfFolder, catalogue::E_num_center);
            const json::Value *reply = dmGetVorlanRequest.getEmployees(center);
            const json::Value *employees =
                reply ? json::FindPath(*reply, "EmployeesStatusResponse.Employees") : nullptr;
            if (employees && !employees->IsArray())
                throw AppError("EmployeesStatusResponse.Employees is not an array");
            // A run that stops on a failure says so in its one error line; it never raises.
            bool runFailed = false;
            TLog log = Log;
            sync.UpgradeBiostar2(employees, serviceFolder_, [&runFailed, log](const std::string &line) {
                if (line.rfind(kRunErrorPrefix, 0) == 0)
                    runFailed = true;
                if (log)
                    log(line);
            });
            completed = !runFailed;
        } catch (const std::exception &e) {
            if (Log)
                Log(std::string("VORLAN -> getEmployees ERROR:") + e.what());
        }
    }
    if (Log)
        Log("END upgrades from VORLAN to BS2 (" + std::to_string(n) + ")\r\n");
    return completed;
}
