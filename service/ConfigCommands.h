#pragma once

#include "service/CommandLine.h"

#include <iosfwd>
#include <string>

// Headless administration: the same settings values, with the same rules, as the settings
// program writes. Returns the process exit status (0 success, 1 failure, 2 usage).
int RunConfigCommand(const ServiceOptions &options, std::istream &in, std::ostream &out, std::ostream &err);

// Values that hold secrets: never shown, stored only scrambled.
bool IsSecretValueName(const std::string &name);
