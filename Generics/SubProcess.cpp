#include "Generics/SubProcess.h"

#include "Generics/StrUtils.h"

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

std::vector<std::string> MergedEnvironment(const std::vector<std::string> &current,
                                           const std::vector<std::pair<std::string, std::string>> &extra,
                                           bool ignoreCase) {
    auto sameName = [ignoreCase](std::string_view a, std::string_view b) {
        return ignoreCase ? strutil::EqualsIgnoreCaseAscii(a, b) : a == b;
    };
    std::vector<std::string> merged;
    for (const std::string &entry : current) {
        // Windows keeps entries such as "=C:=C:\\work": their name starts after the first '='.
        const size_t eq = entry.find('=', 1);
        const std::string_view name = std::string_view(entry).substr(0, eq);
        bool replaced = false;
        for (const auto &[n, v] : extra)
            replaced = replaced || sameName(name, n);
        if (!replaced)
            merged.push_back(entry);
    }
    for (const auto &[n, v] : extra)
        merged.push_back(n + "=" + v);
    return merged;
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
