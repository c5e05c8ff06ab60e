#pragma once

#include "Generics/AppServiceMin.h"

#include <iosfwd>
#include <string>

class TEventLoop;

// What the service framework runs: the service's names and its event handlers. The service
// module derives from it; the host needs nothing else of it.
class TServiceModule {
public:
    virtual ~TServiceModule() = default;

    std::string Name;
    std::string DisplayName;

    virtual void ServiceAfterInstall() = 0;
    // Runs on the service thread and serves `loop` until its stop request.
    virtual void ServiceExecute(TEventLoop &loop, const TAppServiceOptions &options) = 0;
    virtual void ServiceStop() = 0;
};

// The platform's service framework around the service module. On Linux a foreground daemon for
// systemd: SIGTERM and SIGINT post the stop request to the service thread, which serves it
// between two messages, so a cycle in progress completes first. On Windows the service control
// dispatcher and a control handler posting the same request.
struct ServiceHostOptions {
    TAppServiceOptions app;
};

// Runs the service until it is stopped; returns the process exit status.
int RunAsService(TServiceModule &module, const ServiceHostOptions &options);

// Registers the service (automatic start), the after-install description, ImagePath, and an
// empty journal beside the executable when it is missing; says so and changes nothing when the
// machine has no service framework. Uninstalling stops the service before removing it. Return
// the exit status (0 done, 1 failed).
int InstallService(TServiceModule &module, std::ostream &out, std::ostream &err);
int UninstallService(TServiceModule &module, std::ostream &out, std::ostream &err);

// Marks the process so that it leaves no core dump and cannot be inspected by other processes of
// its user (Linux: not dumpable); it holds the secrets in the clear.
void HardenProcess();

// Folder of the running executable, ending with a path separator.
std::string ExecutableFolder();
