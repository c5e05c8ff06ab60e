// BS2_VORLAN: the sync service program.
#include "Generics/AppServiceMin.h"
#include "Generics/EventLoop.h"
#include "Generics/PrivateFile.h"
#include "Generics/ProgramArgs.h"
#include "Generics/StrUtils.h"
#include "Generics/TestHooks.h"
#include "bs2_api/BS2_API.h"
#include "service/Alerts.h"
#include "service/CommandLine.h"
#include "service/Commands.h"
#include "service/ConfigCommands.h"
#include "service/History.h"
#include "service/RunReport.h"
#include "service/ServiceHost.h"
#include "service/UService.h"
#include "sync/Comuns.h"
#include "sync/LastVorlanQuery.h"
#include "vorlan_api/GetVorlanRequest.h"

#include <clocale>
#include <cstdlib>
#include <iostream>
#include <optional>

namespace {

std::optional<std::chrono::milliseconds> MillisecondsFromHook(const char *name) {
    if (auto v = testhooks::Get(name)) {
        if (auto ms = strutil::TryParseInt64(*v); ms && *ms >= 0)
            return std::chrono::milliseconds(*ms);
    }
    return std::nullopt;
}

// Test and demo hooks (builds made for tests only): the first check of the refresh job after this
// many milliseconds instead of the product's 20 seconds, and the checks after it this far apart
// instead of a minute.
TAppServiceOptions OptionsFromEnvironment() {
    TAppServiceOptions o;
    o.firstCheckDelay = MillisecondsFromHook(testhooks::kFirstCheckMs);
    if (auto interval = MillisecondsFromHook(testhooks::kCheckIntervalMs); interval && interval->count() > 0)
        o.checkInterval = interval;
    return o;
}

int RunOnce(TBS2_TemplateService_Service &module) {
    TEventLoop loop;
    try {
        // Operators see the cycle on standard output as it is written to the day's log.
        TAppService::SetLogEcho([](const std::string &line) { std::cout << line << std::endl; });
        TAppService appService(loop, OptionsFromEnvironment());
        module.SetServiceFolder(appService.pathServei);
        // A cycle already in progress: said at once, rather than waited for.
        const syncrun::TRunOutcome outcome = module.TimerRefreshUsers({}, false);
        if (module.CycleWasBusy()) {
            std::cerr << "BS2_VORLAN --run-once: " << outcome.message << std::endl;
            return runreport::kExitFailed;
        }
        std::cout << syncrun::OutcomeLine("Refresh cycle", outcome, module.LastLogError()) << std::endl;
        return runreport::RunExitCode(outcome, module.LastLogError());
    } catch (const std::exception &e) {
        std::cerr << "BS2_VORLAN --run-once: " << e.what() << std::endl;
        return runreport::kExitFailed;
    }
}

// Under systemd every log line also goes to standard output, which the journal keeps.
void EchoLogToJournal() {
    if (!std::getenv("JOURNAL_STREAM"))
        return;
    TAppService::SetLogEcho([](const std::string &line) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        std::cout << text << std::endl;
    });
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
    HardenProcess();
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

    // The data files hold identity numbers and names.
    if (options.mode == ServiceOptions::Mode::Run || options.mode == ServiceOptions::Mode::RunOnce ||
        options.mode == ServiceOptions::Mode::Sync)
        privatefile::RestrictNewFiles();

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
    case ServiceOptions::Mode::Status:
        return RunStatusCommand(options, ExecutableFolder(), std::cout, std::cerr);
    case ServiceOptions::Mode::Brake:
        return RunBrakeCommand(options, ExecutableFolder(), std::cin, std::cout, std::cerr);
    case ServiceOptions::Mode::AlertTest:
        return alerts::RunAlertTestCommand(options, ExecutableFolder(), std::cout, std::cerr);
    case ServiceOptions::Mode::History:
        return history::RunHistoryCommand(options, ExecutableFolder(), std::cout, std::cerr);
    case ServiceOptions::Mode::Plan:
    case ServiceOptions::Mode::Explain:
        return RunPlanCommand(options, modules.DM_BS2API, modules.dmGetVorlanRequest,
                              modules.dmLastVorlanQuery, ExecutableFolder(), std::cout, std::cerr);
    case ServiceOptions::Mode::Sync:
        return RunSyncCommand(options, BS2_TemplateService_Service, modules.dmGetVorlanRequest,
                              OptionsFromEnvironment(), std::cout, std::cerr);
    default: {
        EchoLogToJournal();
        ServiceHostOptions host;
        host.app = OptionsFromEnvironment();
        return RunAsService(BS2_TemplateService_Service, host);
    }
    }
}
