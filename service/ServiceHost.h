#pragma once

#include "Generics/AppServiceMin.h"

#include <iosfwd>

class TBS2_TemplateService_Service;

// The platform's service framework around the service module. On Linux a foreground daemon for
// systemd: SIGTERM and SIGINT post the stop request to the service thread, which serves it
// between two messages, so a cycle in progress completes first. On Windows the service control
// dispatcher and a control handler posting the same request.
struct ServiceHostOptions {
    TAppServiceOptions app;
};

// Runs the service until it is stopped; returns the process exit status.
int RunAsService(TBS2_TemplateService_Service &module, const ServiceHostOptions &options);

// Registers the service (automatic start), the after-install description, ImagePath, and an
// empty journal beside the executable when it is missing. Returns the exit status.
int InstallService(TBS2_TemplateService_Service &module, std::ostream &out, std::ostream &err);
int UninstallService(TBS2_TemplateService_Service &module, std::ostream &out, std::ostream &err);

// Folder of the running executable, ending with a path separator.
std::string ExecutableFolder();
