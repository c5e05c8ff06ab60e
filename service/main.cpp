// BS2_VORLAN: the sync service program.
#include "Generics/APIRegistry.h"
#include "Generics/AppServiceMin.h"
#include "Generics/EventLoop.h"
#include "Generics/PrivateFile.h"
#include "Generics/ProgramArgs.h"
#include "Generics/StrUtils.h"
#include "Generics/Terminal.h"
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
#include "sync/Readiness.h"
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
        if (const std::string missing = syncrun::NotConfiguredReason(); !missing.empty()) {
            std::cerr << "BS2_VORLAN --run-once: not configured: " << missing << std::endl;
            return runreport::kExitFailed;
        }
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

// Under systemd standard output goes to the system journal, which is kept after a purge and read
// by the adm group: it gets the operator's notices only (start, stop, each cycle's outcome and
// counts, errors), one journal line each; names and nifs stay in logs/.
void NoticesToJournal() {
    if (!std::getenv("JOURNAL_STREAM"))
        return;
    TAppService::SetNoticeSink(
        [](const std::string &line) { std::cout << strutil::OneLine(strutil::Trim(line)) << std::endl; });
}

// The command's name for messages ("config", "--run-once"), or empty for one that needs no
// settings (a status or brake release of a data folder given with --dir, help).
std::string SettingsReader(const ServiceOptions &o) {
    using M = ServiceOptions::Mode;
    switch (o.mode) {
    case M::Run:
        return "service";
    case M::Install:
        return "--install";
    case M::Uninstall:
        return "--uninstall";
    case M::RunOnce:
        return "--run-once";
    case M::Config:
        return "config";
    case M::Plan:
        return "plan";
    case M::Explain:
        return "explain";
    case M::Report:
        return "report";
    case M::Sync:
        return "sync";
    case M::Status:
        return o.dir.empty() ? "status" : "";
    case M::Brake:
        return o.dir.empty() ? "brake" : "";
    case M::History:
        return o.dir.empty() ? "history" : "";
    case M::AlertTest:
        return "alert test";
    case M::Help:
    case M::Error:
        break;
    }
    return "";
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
    terminal::UseUnicodeConsole();
    std::vector<std::string> args = ProgramArguments(argc, argv);
    ServiceOptions options = ParseServiceCommandLine(args);
    if (options.mode == ServiceOptions::Mode::Help) {
        std::cout << options.message;
        if (!options.message.empty() && options.message.back() != '\n')
            std::cout << '\n';
        return 0;
    }
    if (options.mode == ServiceOptions::Mode::Error) {
        std::cerr << "BS2_VORLAN: " << options.message << "\nRun with --help for the switches." << std::endl;
        return options.exitCode;
    }

    // A user without rights is told at once what the command needs and where the settings are.
    if (const std::string reader = SettingsReader(options); !reader.empty()) {
        if (const std::string problem = TAPIRegistry::AccessProblem(); !problem.empty()) {
            std::cerr << "BS2_VORLAN " << reader << ": " << problem << std::endl;
            return kExitFailed;
        }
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
    case ServiceOptions::Mode::Report:
        return RunPlanCommand(options, modules.DM_BS2API, modules.dmGetVorlanRequest,
                              modules.dmLastVorlanQuery, ExecutableFolder(), std::cout, std::cerr);
    case ServiceOptions::Mode::Sync:
        return RunSyncCommand(options, BS2_TemplateService_Service, modules.dmGetVorlanRequest,
                              OptionsFromEnvironment(), std::cout, std::cerr);
    default: {
        NoticesToJournal();
        ServiceHostOptions host;
        host.app = OptionsFromEnvironment();
        return RunAsService(BS2_TemplateService_Service, host);
    }
    }
}
