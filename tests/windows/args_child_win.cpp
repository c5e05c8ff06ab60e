// Child program of the process-runner tests, with the C runtime's own splitting of its command
// line (the splitting every Windows program sees, sc.exe among them).
//
//   bs2v_args_child print <args...>   each argument on a line of its own, as UTF-8 in brackets
//   bs2v_args_child exit <code>        ends with that exit code
//   bs2v_args_child stderr <text>      writes the text to standard error
//   bs2v_args_child sleep <ms>         sleeps, then ends with 0
//   bs2v_args_child input              copies its standard input to its standard output
//   bs2v_args_child env <name>         prints the variable's value in brackets, or "unset"

#include "Generics/WinApi.h"

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t **argv) {
    if (argc < 2)
        return 2;
    const std::wstring mode = argv[1];
    if (mode == L"print") {
        for (int i = 2; i < argc; ++i)
            std::printf("[%s]\n", winapi::Narrow(argv[i]).c_str());
        return 0;
    }
    if (mode == L"input") {
        char buf[4096];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0)
            std::fwrite(buf, 1, n, stdout);
        return 0;
    }
    if (argc < 3)
        return 2;
    if (mode == L"env") {
        const wchar_t *value = _wgetenv(argv[2]);
        if (value)
            std::printf("[%s]\n", winapi::Narrow(value).c_str());
        else
            std::printf("unset\n");
        return 0;
    }
    if (mode == L"exit")
        return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
    if (mode == L"stderr") {
        std::fprintf(stderr, "%s", winapi::Narrow(argv[2]).c_str());
        return 0;
    }
    if (mode == L"sleep") {
        ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
        return 0;
    }
    return 2;
}
