#pragma once

#include <string>

// What "--version" prints: the program, the application version, the build's version and the
// commit it was built from ("unknown" outside a git checkout).
std::string VersionText(const std::string &program);
