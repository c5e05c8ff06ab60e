#pragma once

#include "support/TestSupport.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A program run as a child process of the test: argv[0] is its path, never looked up or run
// through a shell (on Windows ".exe" is added to a path without it). Its standard output and error go to
// files of its own, so a chatty child never blocks on a full pipe and what it wrote before a kill is still
// there to read. A child still running when the object goes is killed and reaped.
class ChildProcess {
public:
    struct Options {
        // Set for the child on top of this process's environment.
        std::map<std::string, std::string> env;
        // The child's standard input, unless `stdinPipe`.
        std::string stdinText;
        // Standard input is a pipe that stays open until CloseInput() (or the end of the object).
        bool stdinPipe = false;
    };

    explicit ChildProcess(const std::vector<std::string> &argv);
    ChildProcess(const std::vector<std::string> &argv, const Options &options);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // The next whole line of standard output (without its line end), waiting at most `timeout`
    // for it; nullopt when none came in time, or at once when the child has ended without one.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    // Everything written to standard output and standard error so far.
    std::string Output() const;
    std::string Errors() const;

    // POSIX: sends the signal. Windows has SIGKILL alone (the process is terminated); any other
    // signal is a test error (std::logic_error).
    void Signal(int sig);
    void CloseInput();
    // Whether the child has ended (it is then reaped).
    bool Ended();
    // The exit status (128 + the signal for a child ended by one), waiting at most `timeout`;
    // -1 when it did not end in time, and it is then killed and reaped.
    int Wait(std::chrono::milliseconds timeout);
    // The status of an ended child: its exit code, 128 + the signal, or -1 while it runs.
    int Status() const { return status_; }

private:
    struct TImpl; // the platform's process and input handles
    TempDir io_;
    std::unique_ptr<TImpl> impl_;
    int status_ = -1;
    size_t consumed_ = 0; // bytes of standard output handed out by ReadLine
};

} // namespace testsupport
