#pragma once

// The parts of the service program's --help that describe the platform's service framework.
namespace platformhelp {

// What the program does without switches.
const char *RunDescription();
// What --install and --uninstall register and remove.
const char *InstallDescription();
const char *UninstallDescription();

} // namespace platformhelp
