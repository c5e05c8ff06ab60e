#include "service/ServiceHost.h"

#include "Generics/AppError.h"
#include "Generics/BuildConfig.h"
#include "Generics/EventLoop.h"
#include "Generics/ExePath.h"
#include "Generics/JournalFile.h"
#include "Generics/ServiceManager.h"
#include "Generics/StopFlag.h"
#include "Generics/StrUtils.h"
#include "Generics/SystemReport.h"
#include "Generics/WinApi.h"
// windows.h maps CreateService to CreateServiceA/W; the manager's method keeps its own name.
#undef CreateService

#include <iostream>

namespace {

// The dispatcher calls ServiceMain and the control handler without a context argument for the
// former, so the host's state is process-wide (one service per process).
TServiceModule *gModule = nullptr;
const ServiceHostOptions *gOptions = nullptr;
// Points at the loop on ServiceMain's stack and is null outside its lifetime, which is why
// ControlHandler tests it before posting.
TEventLoop *gLoop = nullptr;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
SERVICE_STATUS gStatus{};

// Sends the state to the control manager. Pending states carry a checkpoint that rises with each
// report (1, 2, ...) as a sign of progress; running and stopped carry 0. Stop is accepted only
// while running, so a service already stopping is not sent a second one.
void ReportStatus(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHint = 0) {
    static DWORD checkPoint = 1;
    gStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    gStatus.dwCurrentState = state;
    gStatus.dwWin32ExitCode = exitCode;
    gStatus.dwWaitHint = waitHint;
    gStatus.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    gStatus.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : checkPoint++;
    if (gStatusHandle)
        ::SetServiceStatus(gStatusHandle, &gStatus);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
        // The flag at once, for a request in progress to give up; the stop itself is served on
        // the service thread between two messages.
        RequestProcessStop();
        // The hint is 15 * 60 * 1000 = 900000 ms, 15 minutes, as the stop may have to wait for
        // work in progress on the service thread.
        ReportStatus(SERVICE_STOP_PENDING, NO_ERROR, 15 * 60 * 1000);
        if (gLoop) {
            // The closure takes a copy of the pointer, so it does not depend on gLoop still being
            // set when it runs.
            TEventLoop *loop = gLoop;
            loop->Post([loop] {
                // The module is told before the loop is stopped, while the service thread is still
                // serving messages.
                gModule->ServiceStop();
                loop->Stop();
            });
        }
        return NO_ERROR;
    // Nothing to send: the control manager already holds the state last reported.
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Builds made for tests take "--first-check-ms=N" among the start parameters (sc start
// BS2_VORLAN_Service --first-check-ms=1000) as BS2_VORLAN_FIRST_CHECK_MS is taken from a shell: a
// service gets the service control manager's environment, which no test can set.
TAppServiceOptions StartOptions(DWORD argc, LPWSTR *argv) {
    TAppServiceOptions options = gOptions->app;
    if (!buildconfig::TestHooks)
        return options;
    const std::wstring prefix = L"--first-check-ms=";
    for (DWORD i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i] ? argv[i] : L"";
        if (arg.rfind(prefix, 0) == 0) {
            if (auto ms = strutil::TryParseInt64(winapi::Narrow(arg.substr(prefix.size()))); ms && *ms >= 0)
                options.firstCheckDelay = std::chrono::milliseconds(*ms);
        }
    }
    return options;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR *argv) {
    const TAppServiceOptions options = StartOptions(argc, argv);
    std::wstring name = winapi::Widen(gModule->Name);
    gStatusHandle = ::RegisterServiceCtrlHandlerExW(name.c_str(), &ControlHandler, nullptr);
    if (!gStatusHandle)
        return;
    ReportStatus(SERVICE_START_PENDING, NO_ERROR, 10000);
    TEventLoop loop;
    gLoop = &loop;
    ReportStatus(SERVICE_RUNNING);
    DWORD exitCode = NO_ERROR;
    try {
        gModule->ServiceExecute(loop, options);
    } catch (const std::exception &e) {
        // Said in the event log; the recovery actions start the service again.
        ReportSystemError(gModule->Name + ": " + e.what());
        exitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    }
    gLoop = nullptr;
    ReportStatus(SERVICE_STOPPED, exitCode);
}

// To be called directly after the failing call, since another API call may replace the thread's
// last error.
std::string LastErrorText() {
    return winapi::ErrorText(::GetLastError());
}

} // namespace

void HardenProcess() {
    // Windows writes no core dump of a service unless the machine is set up for it.
}

std::string ExecutableFolder() {
    std::string exe = ExePath();
    auto pos = exe.find_last_of("\\/");
    return pos == std::string::npos ? std::string(".\\") : exe.substr(0, pos + 1);
}

// Blocks until the service has stopped. Only the addresses of module and options are kept, so both
// must outlive the call. The dispatcher call fails when the program is started by hand, and the
// message then points to --install.
int RunAsService(TServiceModule &module, const ServiceHostOptions &options) {
    gModule = &module;
    gOptions = &options;
    std::wstring name = winapi::Widen(module.Name);
    // The null entry marks the end of the table for the dispatcher.
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), &ServiceMain}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) {
        std::cerr << module.Name << ": not started by the service control manager (" << LastErrorText()
                  << "). Use --install, then start the service." << std::endl;
        return 1;
    }
    return 0;
}

int InstallService(TServiceModule &module, std::ostream &out, std::ostream &err) {
    try {
        const std::string exe = ExePath();
        if (exe.empty())
            throw AppError("Cannot tell the path of the running executable");
        TServiceManager manager;
        manager.CreateService(module.Name, module.DisplayName, exe);
        out << "Registered the service " << module.Name << " for " << exe
            << " (restarted after a failure; event-log source " << kEventLogSource << ")\n";
        const std::string journal = journalfile::JournalPath(ExecutableFolder());
        out << (journalfile::EnsureEmptyJournal(journal) ? "Created the empty journal " : "Journal kept: ")
            << journal << "\n";
        module.ServiceAfterInstall();
        out << "Service installed (automatic start; not started). Start it with: sc start " << module.Name
            << "\n";
        return 0;
    } catch (const std::exception &e) {
        err << "BS2_VORLAN --install: " << strutil::ReplaceAll(e.what(), "\r\n", " ") << std::endl;
        return 1;
    }
}

int UninstallService(TServiceModule &module, std::ostream &out, std::ostream &err) {
    try {
        TServiceManager manager;
        const bool removed = manager.DeleteService(module.Name);
        out << (removed ? "Stopped and removed the service " : "No service to remove: ") << module.Name
            << "\n";
        return 0;
    } catch (const std::exception &e) {
        err << "BS2_VORLAN --uninstall: " << e.what() << std::endl;
        return 1;
    }
}
