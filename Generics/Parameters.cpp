/*
 * Holds the program's identity in plain globals and derives the service, program and folder names
 * from the short name. Nothing locks them, so InitAppIdentity has to run before other threads read
 * them.
 */
#include "Generics/Parameters.h"

std::string AppName;
std::string AppDisplayName;
std::string AppVersion;
std::string AppParamsCaption;
std::string AppServiceName;
std::string AppServiceDisplayName;
std::string AppProgramName;
std::string AppConfFolder;
std::string AppRootKey = "HKEY_LOCAL_MACHINE";
bool AppHasService = false;

void InitAppIdentity(const std::string &shortName, const std::string &displayName, const std::string &version,
                     const std::string &paramsCaption, TProgramKind kind) {
    AppName = shortName;
    AppDisplayName = displayName;
    AppVersion = version;
    AppParamsCaption = paramsCaption;
    // For the short name "X" the names are BS2_X_Service, BS2_X_CONF and, by kind, BS2_X_Settings
    // or BS2_X.
    AppServiceName = "BS2_" + AppName + "_Service";
    AppServiceDisplayName = "DRAVEK-BS2 - " + AppDisplayName;
    AppProgramName = kind == TProgramKind::Settings ? "BS2_" + AppName + "_Settings" : "BS2_" + AppName;
    AppRootKey = "HKEY_LOCAL_MACHINE";
    AppHasService = true;
    AppConfFolder = "BS2_" + AppName + "_CONF";
}
