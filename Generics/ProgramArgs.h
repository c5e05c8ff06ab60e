#pragma once

#include <string>
#include <vector>

// The program's arguments after its name, in UTF-8. On Windows they come from the UTF-16 command
// line, since a narrow main receives them in the ANSI code page, where most characters outside it
// are already lost; on Linux they are argv as given.
std::vector<std::string> ProgramArguments(int argc, char **argv);
