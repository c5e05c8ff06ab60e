#pragma once

#include "service/CommandLine.h"

#include <iosfwd>
#include <string>

// Headless administration: the same settings values, with the same rules (the settings
// catalogue), as the settings program writes. "set" refuses a name the catalogue does not know and
// a value against its rule unless --force; "set --secret" asks without echo on a terminal and
// refuses an empty secret. Returns the process exit status (kExitOk, kExitFailed, kExitUsage).
int RunConfigCommand(const ServiceOptions &options, std::istream &in, std::ostream &out, std::ostream &err);

// Values that hold secrets: never shown, stored only scrambled.
bool IsSecretValueName(const std::string &name);
