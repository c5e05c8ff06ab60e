#pragma once

#include <optional>
#include <string>

// The process's standard input when it is a terminal.
namespace terminal {

bool StdinIsTerminal();

// Makes the standard streams carry UTF-8 text right on the platform's terminal: on Windows, a
// console gets the text written and read as UTF-16 (WriteConsoleW, ReadConsoleW), whatever its
// code page, while a pipe or a file gets the UTF-8 bytes as written (lines end in LF, as on
// Linux); on Linux nothing changes. Call once, before the first output.
void UseUnicodeConsole();

// Shows `prompt` on the terminal, reads one line without echoing it and ends the line; nullopt
// when standard input is not a terminal or is closed. Echo is restored on every path.
std::optional<std::string> ReadHiddenLine(const std::string &prompt);

} // namespace terminal
