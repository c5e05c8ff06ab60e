// A Windows service program for the service lifecycle test: the product's service host and
// scheduler around a module that starts and stops as the sync service's module does. The sync
// service's own module also runs the refresh job, whose HTTP and database parts are not built for
// this target, so its job here only logs a line.
//
//   bs2v_test_service             run under the service control manager
//   bs2v_test_service --install   register the service (as BS2_VORLAN --install does)
//   bs2v_test_service --uninstall remove it

#include "Generics/AppServiceMin.h"
#include "Generics/EventLoop.h"
#include "Generics/Parameters.h"
#include "service/ServiceHost.h"

#include <iostream>
#include <string>

namespace {

class TTestServiceModule : public TServiceModule {
public:
    void ServiceCreate() {
        InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", "", TProgramKind::Service);
        Name = AppServiceName;
        DisplayName = AppServiceDisplayName;
    }
    void ServiceAfterInstall() override { TAppService::AfterInstall(); }
    void ServiceExecute(TEventLoop &loop, const TAppServiceOptions &options) override {
        TAppService appService(loop, options);
        try {
            appService.TimerPeriodically_Afegir(
                "refresh-users", [] { TAppService::GuardarLog("refresh-users ran"); }, 20, true);
        } catch (const std::exception &e) {
            TAppService::GuardarLog(AppProgramName + ": ERROR on \"ServiceExecute: \"" + e.what() + "\r\n");
        }
        loop.Run();
    }
    void ServiceStop() override { TAppService::GuardarLog("Service Stopped"); }
};

} // namespace

int main(int argc, char **argv) {
    TTestServiceModule module;
    module.ServiceCreate();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--install")
        return InstallService(module, std::cout, std::cerr);
    if (mode == "--uninstall")
        return UninstallService(module, std::cout, std::cerr);
    return RunAsService(module, ServiceHostOptions{});
}
