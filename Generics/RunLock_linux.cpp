#include "Generics/RunLock.h"

#include "Generics/AppError.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>

struct TRunLock::TImpl {
    int fd = -1;
    ~TImpl() {
        if (fd < 0)
            return;
        // Unlocked before it is closed: a child forked meanwhile by another thread shares the
        // descriptor until its exec, and a close alone would leave the lock held by the child.
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
};

TRunLock::TRunLock(const std::string &path) : impl_(std::make_unique<TImpl>()), path_(path) {
    impl_->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (impl_->fd < 0)
        throw TRunLockError("Cannot open the lock file \"" + path + "\". " + std::strerror(errno));
}

TRunLock::~TRunLock() = default;

void TRunLock::Acquire() {
    while (::flock(impl_->fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            throw TRunLockError("Cannot lock \"" + path_ + "\". " + std::strerror(errno));
    }
}

bool TRunLock::TryAcquire() {
    for (;;) {
        if (::flock(impl_->fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR)
            throw TRunLockError("Cannot lock \"" + path_ + "\". " + std::strerror(errno));
    }
}

int32_t CurrentProcessId() {
    return static_cast<int32_t>(::getpid());
}

bool ProcessAlive(int32_t pid) {
    // To kill, 0 and negative ids mean process groups.
    if (pid <= 0)
        return false;
    // EPERM still proves that the process exists.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool ProcessRunsProgram(int32_t pid, const std::string &name) {
    if (!ProcessAlive(pid))
        return false;
    // The command name is readable for every process; the kernel keeps 15 characters of it.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string running;
    if (!std::getline(comm, running))
        return true;
    return running == name.substr(0, 15);
}
