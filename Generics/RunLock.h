#pragma once

// An advisory lock on a file, held by one process at a time and released when that process ends,
// however it ends; and whether another process still runs.
#include "Generics/AppError.h"

#include <cstdint>
#include <memory>
#include <string>

// The lock file could not be opened or locked: the caller runs nothing that needs the lock.
class TRunLockError : public AppError {
public:
    using AppError::AppError;
};

class TRunLock {
public:
    // Opens (creating it when missing) the lock file `path` (UTF-8); holds nothing yet. Its
    // failures, and those of Acquire and TryAcquire, are TRunLockError.
    explicit TRunLock(const std::string &path);
    ~TRunLock();
    TRunLock(const TRunLock &) = delete;
    TRunLock &operator=(const TRunLock &) = delete;

    // Takes the lock, waiting while another process holds it.
    void Acquire();
    // Takes the lock when free; false when another process holds it.
    bool TryAcquire();

private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
    std::string path_;
};

int32_t CurrentProcessId();
// Whether a process with this id runs (false for ids of 0 or below).
bool ProcessAlive(int32_t pid);
// Whether the process with this id runs the program `name` (its file name without a folder or
// ".exe"), so that an id reused by another program is not taken for it. A process whose program
// cannot be told counts as running it, as long as it is alive.
bool ProcessRunsProgram(int32_t pid, const std::string &name);
