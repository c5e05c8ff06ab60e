#include "Generics/SubProcess.h"

namespace subprocess {

std::string QuoteWindowsArgument(const std::string &arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
        return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Each backslash before a quote doubles, and the quote itself is escaped.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Backslashes before the closing quote double too.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string WindowsCommandLine(const std::string &program, const std::vector<std::string> &args) {
    std::string line = QuoteWindowsArgument(program);
    for (const auto &a : args) {
        line += ' ';
        line += QuoteWindowsArgument(a);
    }
    return line;
}

} // namespace subprocess
