/*
 * Reads a line from the console with echo switched off, and puts the saved console mode back
 * before looking at the result.
 */
#include "Generics/Terminal.h"

#include "Generics/WinApi.h"

#include <io.h>
#include <iostream>

namespace terminal {

bool StdinIsTerminal() {
    DWORD mode = 0;
    // The call succeeds for a console handle only, so a redirected file or pipe gives false.
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

std::optional<std::string> ReadHiddenLine(const std::string &prompt) {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    if (::GetConsoleMode(in, &saved) == 0)
        return std::nullopt;
    std::cerr << prompt << std::flush;
    ::SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::string line;
    const bool ok = static_cast<bool>(std::getline(std::cin, line));
    ::SetConsoleMode(in, saved);
    // The hidden Enter moved no line, so the break is written here.
    std::cerr << std::endl;
    if (!ok)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

} // namespace terminal
