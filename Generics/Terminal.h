#pragma once

#include <optional>
#include <string>

// The process's standard input when it is a terminal.
namespace terminal {

bool StdinIsTerminal();

// Shows `prompt` on the terminal, reads one line without echoing it and ends the line; nullopt
// when standard input is not a terminal or is closed. Echo is restored on every path.
std::optional<std::string> ReadHiddenLine(const std::string &prompt);

} // namespace terminal
