#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Runs a program with an argument vector, never through a shell, so no argument can change what
// runs. A program name without a path separator is looked up in PATH.
namespace subprocess {

struct TRunOptions {
    // Polled while waiting; true stops waiting and leaves the program to end on its own.
    std::function<bool()> cancel;
    // Zero: no limit. Past it the program is killed.
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds pollInterval{20};
    // Collect standard output and standard error; otherwise they stay the caller's.
    bool captureOutput = true;
    // Windows: show the program's console window normally (only without capture).
    bool showWindow = false;
    // The program's standard input; unset: none (the null device).
    std::optional<std::string> input;
    // Set for the program on top of this process's environment (name, value).
    std::vector<std::pair<std::string, std::string>> environment;
};

struct TRunResult {
    int exitCode = -1; // a program ended by a signal reads as 128 + the signal
    std::string out;
    std::string err;
    bool cancelled = false;
    bool timedOut = false;
};

// AppError "Cannot run <program>: <reason>" when the program cannot be started.
TRunResult Run(const std::string &program, const std::vector<std::string> &args,
               const TRunOptions &options = {});

// One argument as the Windows C runtime splits a command line back into arguments: left alone
// when it needs nothing, otherwise in double quotes with quotes and the backslashes before them
// escaped.
std::string QuoteWindowsArgument(const std::string &arg);
// `current` ("NAME=value" entries) with the `extra` variables set over it: an entry of the same
// name (compared ignoring ASCII case when `ignoreCase`, as Windows does) is replaced.
std::vector<std::string> MergedEnvironment(const std::vector<std::string> &current,
                                           const std::vector<std::pair<std::string, std::string>> &extra,
                                           bool ignoreCase);
// The program and its arguments as one Windows command line.
std::string WindowsCommandLine(const std::string &program, const std::vector<std::string> &args);

} // namespace subprocess
