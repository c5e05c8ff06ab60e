#include "service/ServiceFixture.h"

#include "Generics/APIRegistry.h"
#include "Generics/Crypt.h"
#include "Generics/Parameters.h"

#include <algorithm>
#include <stdexcept>

namespace servicetest {

namespace fs = std::filesystem;

ServiceEnvironment::ServiceEnvironment() {
    InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", "", TProgramKind::Service);
    bs2 = std::make_unique<bs2sim::Bs2Sim>();
    bs2->Start();
    vorlan = std::make_unique<vorlansim::VorlanSim>();
    vorlan->Start();
    vorlan->SetEmployees(vorlansim::GenerateEmployees(6, 2, 7));
    testsupport::WriteFileText(folder_.path() / "bbdd.db3", "");
}

ServiceEnvironment::~ServiceEnvironment() {
    vorlan->Stop();
    bs2->Stop();
}

void ServiceEnvironment::WriteSettings() {
    const auto &c = vorlan->config().credentials;
    const std::string key = PwdSecurityString();
    TAPIRegistry reg(AppConfFolder, true);
    reg.WriteString("E_api_url", vorlan->apiUrl());
    reg.WriteString("E_api_suburl_employees", "/access-control/employees");
    reg.WriteString("E_api_suburl_recalculate_dni", "/access-control/employees-accomplishment-states");
    reg.WriteString("E_api_version", c.apiVersion);
    reg.WriteString("E_Ocp_Apim_Subscription_Key", TCrypt::EncodePWDEx(c.subscriptionKey, key, 0, 5));
    reg.WriteString("E_TenantId", c.tenantId);
    reg.WriteString("E_userId", c.userId);
    reg.WriteString("E_userPassword", TCrypt::EncodePWDEx(c.userPassword, key, 0, 5));
    reg.WriteString("E_uniqueID", c.uniqueID);
    reg.WriteString("E_user_group", "Externos");
    reg.WriteString("bs2-api-url", bs2->BaseUrl());
    reg.WriteString("bs2-userid", "admin");
    reg.WriteString("bs2-password", TCrypt::EncodePWDEx("admin", key, 0, 5));
    reg.WriteInteger("refresh-users-timer-periodically-start-time", 0);
    reg.WriteInteger("refresh-users-timer-periodically-repetitions", 240);
    reg.WriteString("refresh-users-timer-periodically-descripcio", "Refresh users");
    TAPIRegistry svc(AppServiceName, true);
    svc.WriteString("ImagePath", "\"" + (folder_.path() / "BS2_VORLAN").string() + "\"");
}

std::string ServiceEnvironment::LogText() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(folder_.path() / "logs", ec))
        if (e.path().filename().string().rfind("log_", 0) == 0)
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto &f : files)
        text += testsupport::ReadFileText(f);
    return text;
}

fs::path ServiceProgram() {
    return testsupport::BinaryDir() / "service" / "BS2_VORLAN";
}

} // namespace servicetest
