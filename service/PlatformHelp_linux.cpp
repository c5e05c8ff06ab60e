/*
 * Supplies the Linux wording of the --help text, describing a foreground process under systemd, as
 * fixed string literals.
 */
#include "service/PlatformHelp.h"

namespace platformhelp {

const char *RunDescription() {
    return "Without switches it runs as the service (in the foreground, for systemd).";
}
const char *InstallDescription() {
    return "register the service (systemd unit, journal, description)";
}
const char *UninstallDescription() {
    return "remove the service registration";
}

} // namespace platformhelp
