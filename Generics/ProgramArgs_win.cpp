#include "Generics/ProgramArgs.h"

#include "Generics/WinApi.h"

#include <shellapi.h>

#include <cwchar>
#include <memory>

std::vector<std::string> ProgramArguments(int, char **) {
    // The same splitting rules as the C runtime's, on the command line as the caller wrote it.
    int count = 0;
    std::unique_ptr<wchar_t *, decltype(&::LocalFree)> wide(::CommandLineToArgvW(::GetCommandLineW(), &count),
                                                            &::LocalFree);
    std::vector<std::string> args;
    if (!wide)
        return args;
    for (int i = 1; i < count; ++i)
        args.push_back(winapi::Narrow(wide.get()[i], std::wcslen(wide.get()[i])));
    return args;
}
