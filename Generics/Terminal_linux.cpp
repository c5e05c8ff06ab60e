#include "Generics/Terminal.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace terminal {

bool StdinIsTerminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

// The terminal takes UTF-8 as it is.
void UseUnicodeConsole() {}

std::optional<std::string> ReadHiddenLine(const std::string &prompt) {
    if (!StdinIsTerminal())
        return std::nullopt;
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0)
        return std::nullopt;
    // Quiet before the prompt shows: the flush drops what was typed before it, never what is typed
    // once it is seen. The prompt goes to standard error, so it is seen even when the output is
    // redirected.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::cerr << prompt << std::flush;
    std::string line;
    int c;
    bool any = false;
    while ((c = std::getchar()) != EOF && c != '\n') {
        any = true;
        line += static_cast<char>(c);
    }
    const bool closed = c == EOF && !any;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (closed)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

} // namespace terminal
