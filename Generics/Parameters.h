#pragma once

#include <string>

// Application identity: set once by InitAppIdentity before anything reads it.
enum class TProgramKind { Settings, Service };

extern std::string AppName;
extern std::string AppDisplayName;
extern std::string AppVersion;
extern std::string AppParamsCaption;
extern std::string AppServiceName;
extern std::string AppServiceDisplayName;
extern std::string AppProgramName;
extern std::string AppConfFolder;
extern std::string AppRootKey; // "HKEY_LOCAL_MACHINE"
extern bool AppHasService;

// The program kind decides AppProgramName: "BS2_" + short name + "_Settings" or "BS2_" + short name.
void InitAppIdentity(const std::string &shortName, const std::string &displayName, const std::string &version,
                     const std::string &paramsCaption, TProgramKind kind = TProgramKind::Settings);
