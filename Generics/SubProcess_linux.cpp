#include "Generics/SubProcess.h"

#include "Generics/AppError.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace subprocess {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor, with -1 for none. Copying is disabled because two owners would close the
// same number twice, perhaps after it had been reused.
class Fd {
public:
    Fd() = default;
    ~Fd() { Close(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    // For storing a new descriptor in an empty Fd; a descriptor already held would not be closed.
    int &Ref() { return fd_; }
    int Get() const { return fd_; }
    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        // Makes a second Close harmless, and tells the read loop in Run that this stream is
        // finished.
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Pairs the init calls with their destroy calls, so a throw from MakePipe still frees both
// objects.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

// Takes the code as an argument because the spawn functions return their error instead of setting
// errno.
std::string ErrorText(int code) {
    return std::error_code(code, std::generic_category()).message();
}

void MakePipe(Fd &readEnd, Fd &writeEnd, const std::string &program) {
    int fds[2];
    // Close-on-exec keeps these descriptors out of programs started at the same time by other
    // threads. A stray copy of a write end would hold back the end of file. The child's copies
    // made by dup2 do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw AppError("Cannot run " + program + ": " + ErrorText(errno));
    readEnd.Ref() = fds[0];
    writeEnd.Ref() = fds[1];
}

// A child killed by SIGKILL (9) gives 137.
int ExitCodeOf(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// The caller stops waiting but the child must still be reaped when it ends.
void ReapLater(pid_t pid) {
    // An ended child stays a zombie until someone waits for it. The detached thread does that and
    // captures pid by value, since it outlives the call to Run.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

} // namespace

TRunResult Run(const std::string &program, const std::vector<std::string> &args, const TRunOptions &options) {
    TRunResult result;
    Fd outRead, outWrite, errRead, errWrite, input;
    SpawnSetup setup;
    if (options.input) {
        // An anonymous file rather than a pipe: the program reads it when it likes, and a program
        // that never reads cannot block this process or end it with SIGPIPE.
        input.Ref() = ::memfd_create("input", MFD_CLOEXEC);
        if (input.Get() < 0)
            throw AppError("Cannot run " + program + ": " + ErrorText(errno));
        for (size_t done = 0; done < options.input->size();) {
            const ssize_t n =
                ::write(input.Get(), options.input->data() + done, options.input->size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw AppError("Cannot run " + program + ": " + ErrorText(errno));
            done += static_cast<size_t>(n);
        }
        ::lseek(input.Get(), 0, SEEK_SET);
        posix_spawn_file_actions_adddup2(&setup.actions, input.Get(), 0);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (options.captureOutput) {
        MakePipe(outRead, outWrite, program);
        MakePipe(errRead, errWrite, program);
        posix_spawn_file_actions_adddup2(&setup.actions, outWrite.Get(), 1);
        posix_spawn_file_actions_adddup2(&setup.actions, errWrite.Get(), 2);
    }
    // The child starts with default signal handling and nothing blocked, whatever this process set.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char *> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> envText;
    std::vector<char *> envp;
    char **env = environ;
    if (!options.environment.empty()) {
        std::vector<std::string> current;
        for (char **e = environ; e && *e; ++e)
            current.emplace_back(*e);
        envText = MergedEnvironment(current, options.environment, false);
        for (auto &e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = 0;
    bool search = program.find('/') == std::string::npos;
    int rc = search ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env)
                    : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env);
    outWrite.Close();
    errWrite.Close();
    input.Close();
    if (rc != 0)
        throw AppError("Cannot run " + program + ": " + ErrorText(rc));

    const bool limited = options.timeout.count() > 0;
    const auto deadline = Clock::now() + options.timeout;
    const auto interval = std::max(options.pollInterval, std::chrono::milliseconds(1));
    // Checked between reads and polls: stop waiting, or kill a program past its time.
    auto mustStop = [&]() {
        if (options.cancel && options.cancel()) {
            result.cancelled = true;
            ReapLater(pid);
            return true;
        }
        if (limited && Clock::now() >= deadline) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            result.exitCode = ExitCodeOf(status);
            return true;
        }
        return false;
    };

    char buf[65536];
    while (outRead.Get() >= 0 || errRead.Get() >= 0) {
        if (mustStop())
            return result;
        pollfd fds[2];
        Fd *owners[2];
        std::string *sinks[2];
        nfds_t n = 0;
        if (outRead.Get() >= 0) {
            fds[n] = {outRead.Get(), POLLIN, 0};
            owners[n] = &outRead;
            sinks[n++] = &result.out;
        }
        if (errRead.Get() >= 0) {
            fds[n] = {errRead.Get(), POLLIN, 0};
            owners[n] = &errRead;
            sinks[n++] = &result.err;
        }
        auto wait = interval;
        if (limited)
            wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                              std::chrono::milliseconds(0), interval);
        int ready = ::poll(fds, n, static_cast<int>(wait.count()));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw AppError("Cannot read the output of " + program + ": " + ErrorText(errno));
        }
        for (nfds_t i = 0; i < n; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0)
                sinks[i]->append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                owners[i]->Close();
        }
    }

    const int waitFlags = options.cancel || limited ? WNOHANG : 0;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, waitFlags);
        if (r == pid) {
            result.exitCode = ExitCodeOf(status);
            return result;
        }
        if (r < 0 && errno != EINTR)
            throw AppError("Cannot wait for " + program + ": " + ErrorText(errno));
        if (mustStop())
            return result;
        std::this_thread::sleep_for(interval);
    }
}

} // namespace subprocess
