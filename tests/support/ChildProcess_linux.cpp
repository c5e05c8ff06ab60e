/*
 * Starts the child with posix_spawn and follows it with waitpid. The constructor merges the
 * environment, wires descriptors 0, 1 and 2 to files under io_ or to a pipe, and keeps the pid and
 * the pipe's write end in impl_. status_ stays -1 until the child has been reaped; Ended() and
 * Wait() set it, and Signal() and the destructor test it first, because the system may give a
 * reaped pid to another process.
 */
#include "support/ChildProcess.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testsupport {

struct ChildProcess::TImpl {
    pid_t pid = -1;
    int input = -1;
};

namespace {

// An exit code of 3 stays 3; a child ended by SIGKILL (9) gives 128 + 9 = 137.
int StatusOf(int waitStatus) {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const Options &options)
    : impl_(std::make_unique<TImpl>()) {
    if (argv.empty())
        throw std::runtime_error("a child process needs a program");
    std::map<std::string, std::string> all;
    for (char **e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos)
            all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Applied after the inherited variables, so an entry of the same name replaces the inherited
    // one.
    for (const auto &[k, v] : options.env)
        all[k] = v;
    std::vector<std::string> envStrings;
    for (const auto &[k, v] : all)
        envStrings.push_back(k + "=" + v);
    // Pointers are taken only once envStrings is complete, since a later push_back could move the
    // strings.
    std::vector<char *> envp;
    for (auto &s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char *> argp;
    for (auto &a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);

    WriteFileText(io_.path() / "in", options.stdinText);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (options.stdinPipe) {
        // Close-on-exec in every process but this child, where dup2 makes it standard input.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
        }
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, (io_.path() / "in").c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, (io_.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, (io_.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copy of the read end; this process keeps just the write end.
    if (options.stdinPipe) {
        ::close(fds[0]);
        impl_->input = fds[1];
    }
    // posix_spawn returns the error number instead of setting errno. A throwing constructor runs
    // no destructor, so the pipe end has to be closed here.
    if (rc != 0) {
        CloseInput();
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    }
    impl_->pid = pid;
}

ChildProcess::~ChildProcess() {
    CloseInput();
    if (impl_->pid > 0 && status_ < 0) {
        ::kill(impl_->pid, SIGKILL);
        int st = 0;
        ::waitpid(impl_->pid, &st, 0);
    }
}

void ChildProcess::Signal(int sig) {
    if (impl_->pid > 0 && status_ < 0)
        ::kill(impl_->pid, sig);
}

void ChildProcess::CloseInput() {
    if (impl_->input >= 0)
        ::close(impl_->input);
    impl_->input = -1;
}

bool ChildProcess::Ended() {
    if (status_ >= 0)
        return true;
    int st = 0;
    if (::waitpid(impl_->pid, &st, WNOHANG) == impl_->pid)
        status_ = StatusOf(st);
    return status_ >= 0;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (WaitUntil([&] { return Ended(); }, timeout))
        return status_;
    ::kill(impl_->pid, SIGKILL);
    int st = 0;
    ::waitpid(impl_->pid, &st, 0);
    // Recorded although the call returns -1, so Status() afterwards tells how the child ended,
    // usually 137.
    status_ = StatusOf(st);
    return -1;
}

} // namespace testsupport
