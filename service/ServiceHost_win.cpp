/*
 * Runs the service module under the Windows service control manager and registers or removes it
 * there. RunAsService stores the module and options in process-wide pointers and hands control to
 * the dispatcher, which calls ServiceMain; that creates the event loop and stays in ServiceExecute
 * until the loop is stopped. A stop control arrives in ControlHandler, which raises the stop flag
 * and posts the actual stop to the loop. Installing and removing are separate paths that use none
 * of this shared state.
 */
#include "service/ServiceHost.h"

#include "Generics/AppError.h"
#include "Generics/EventLoop.h"
#include "Generics/ExePath.h"
#include "Generics/StopFlag.h"
#include "Generics/WinApi.h"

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

void WINAPI ServiceMain(DWORD, LPWSTR *) {
    std::wstring name = winapi::Widen(gModule->Name);
    // Must precede the first ReportStatus, which sends nothing while the handle is null.
    gStatusHandle = ::RegisterServiceCtrlHandlerExW(name.c_str(), &ControlHandler, nullptr);
    if (!gStatusHandle)
        return;
    ReportStatus(SERVICE_START_PENDING, NO_ERROR, 10000);
    TEventLoop loop;
    gLoop = &loop;
    // Reported before the work begins, because ServiceExecute returns only when the service ends.
    ReportStatus(SERVICE_RUNNING);
    DWORD exitCode = NO_ERROR;
    try {
        gModule->ServiceExecute(loop, gOptions->app);
    } catch (const std::exception &) {
        exitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    }
    // Cleared before the stopped state is reported and before the loop goes out of scope, so that
    // later controls find no loop to post to.
    gLoop = nullptr;
    ReportStatus(SERVICE_STOPPED, exitCode);
}

// Owns one service manager handle and closes it on every way out, exceptions included. Null is
// allowed, so callers can test h after construction; copying is barred because two owners would
// close the same handle twice.
struct ScHandle {
    SC_HANDLE h = nullptr;
    explicit ScHandle(SC_HANDLE v) : h(v) {}
    ~ScHandle() {
        if (h)
            ::CloseServiceHandle(h);
    }
    ScHandle(const ScHandle &) = delete;
    ScHandle &operator=(const ScHandle &) = delete;
};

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
        std::string exe = ExePath();
        ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
        if (!scm.h)
            throw AppError(LastErrorText());
        // The quotes keep a path with spaces, such as one under C:\Program Files, from being split
        // into program and arguments.
        std::wstring cmd = L"\"" + winapi::Widen(exe) + L"\"";
        ScHandle svc(::CreateServiceW(scm.h, winapi::Widen(module.Name).c_str(),
                                      winapi::Widen(module.DisplayName).c_str(), SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                      cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        if (!svc.h)
            throw AppError(LastErrorText());
        std::string journal = ExecutableFolder() + "bbdd.db3";
        // CREATE_NEW makes the call fail when the file exists, so a journal from an earlier
        // installation keeps its contents.
        HANDLE f = ::CreateFileW(winapi::Widen(journal).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f != INVALID_HANDLE_VALUE)
            ::CloseHandle(f);
        module.ServiceAfterInstall();
        out << "Service " << module.Name << " installed" << std::endl;
        return 0;
    } catch (const std::exception &e) {
        err << "BS2_VORLAN --install: " << e.what() << std::endl;
        return 1;
    }
}

int UninstallService(TServiceModule &module, std::ostream &out, std::ostream &err) {
    try {
        ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        if (!scm.h)
            throw AppError(LastErrorText());
        ScHandle svc(::OpenServiceW(scm.h, winapi::Widen(module.Name).c_str(), DELETE));
        if (!svc.h)
            throw AppError(LastErrorText());
        if (!::DeleteService(svc.h))
            throw AppError(LastErrorText());
        out << "Service " << module.Name << " removed" << std::endl;
        return 0;
    } catch (const std::exception &e) {
        err << "BS2_VORLAN --uninstall: " << e.what() << std::endl;
        return 1;
    }
}
