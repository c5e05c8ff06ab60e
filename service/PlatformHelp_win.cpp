/*
 * Supplies the Windows wording of the --help text. The service name is written into each of the
 * three texts, so a rename has to be carried through here by hand.
 */
#include "service/PlatformHelp.h"

namespace platformhelp {

const char *RunDescription() {
    return "Without switches it is the Windows service BS2_VORLAN_Service, started by the service control "
           "manager (sc start BS2_VORLAN_Service).";
}
const char *InstallDescription() {
    return "register the Windows service BS2_VORLAN_Service (automatic start, local system account), its "
           "description and an empty journal beside the program";
}
const char *UninstallDescription() {
    return "remove the Windows service BS2_VORLAN_Service";
}

} // namespace platformhelp
