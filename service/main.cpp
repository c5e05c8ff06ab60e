// BS2_VORLAN: the sync service program.
#include "Generics/AppServiceMin.h"
#include "Generics/EventLoop.h"
#include "Generics/ProgramArgs.h"
#include "Generics/StrUtils.h"
#include "bs2_api/BS2_API.h"
#include "service/CommandLine.h"
#include "service/ConfigCommands.h"
#include "service/ServiceHost.h"
#include "service/UService.h"
#include "sync/Comuns.h"
#include "sync/LastVorlanQuery.h"
#include "vorlan_api/GetVorlanRequest.h"

#include <clocale>
#include <cstdlib>
#include <iostream>

namespace {

// Test and demo hook: the first check of the refresh job after this many milliseconds instead
// of the product's 20 seconds.
TAppServiceOptions OptionsFromEnvironment() {
    TAppServiceOptions o;
    if (const char *v = std::getenv("BS2_VORLAN_FIRST_CHECK_MS")) {
        if (auto ms = strutil::TryParseInt64(v); ms && *ms >= 0)
            o.firstCheckDelay = std::chrono::milliseconds(*ms);
    }
    return o;
}

int RunOnce(TBS2_TemplateService_Service &module) {
    TEventLoop loop;
    try {
        TAppService appService(loop, OptionsFromEnvironment());
        module.SetServiceFolder(appService.pathServei);
        // Operators see the cycle on standard output as it is written to the day's log.
        module.Log = [](const std::string &line) {
            TAppService::GuardarLog(line);
            std::cout << line << std::endl;
        };
        bool ok = module.TimerRefreshUsers();
        std::cout << (ok ? "Refresh cycle completed" : "Refresh cycle did not complete (see the lines above)")
                  << std::endl;
        return ok ? 0 : 1;
    } catch (const std::exception &e) {
        std::cerr << "BS2_VORLAN --run-once: " << e.what() << std::endl;
        return 1;
    }
}

// The application-wide modules, created in this order and living as long as the process. The
// service module keeps references to the three clients created after it.
struct Modules {
    TDM_Comuns DM_Comuns;
    TBS2_TemplateService_Service BS2_TemplateService_Service;
    TDM_BS2API DM_BS2API;
    TdmGetVorlanRequest dmGetVorlanRequest;
    TdmLastVorlanQuery dmLastVorlanQuery;
    Modules() : BS2_TemplateService_Service(DM_BS2API, dmGetVorlanRequest, dmLastVorlanQuery) {}
};

} // namespace

int main(int argc, char **argv) {
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
    std::vector<std::string> args = ProgramArguments(argc, argv);
    ServiceOptions options = ParseServiceCommandLine(args);
    if (options.mode == ServiceOptions::Mode::Help) {
        std::cout << options.message;
        return 0;
    }
    if (options.mode == ServiceOptions::Mode::Error) {
        std::cerr << "BS2_VORLAN: " << options.message << "\nRun with --help for the switches." << std::endl;
        return options.exitCode;
    }

    Modules modules;
    TBS2_TemplateService_Service &BS2_TemplateService_Service = modules.BS2_TemplateService_Service;
    BS2_TemplateService_Service.ServiceCreate();

    switch (options.mode) {
    case ServiceOptions::Mode::Config:
        return RunConfigCommand(options, std::cin, std::cout, std::cerr);
    case ServiceOptions::Mode::Install:
        return InstallService(BS2_TemplateService_Service, std::cout, std::cerr);
    case ServiceOptions::Mode::Uninstall:
        return UninstallService(BS2_TemplateService_Service, std::cout, std::cerr);
    case ServiceOptions::Mode::RunOnce:
        return RunOnce(BS2_TemplateService_Service);
    default: {
        ServiceHostOptions host;
        host.app = OptionsFromEnvironment();
        return RunAsService(BS2_TemplateService_Service, host);
    }
    }
}
