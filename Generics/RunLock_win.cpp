#include "Generics/RunLock.h"

#include "Generics/AppError.h"
#include "Generics/WinApi.h"

#include <cwchar>
#include <iterator>
#include <string>

struct TRunLock::TImpl {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~TImpl() {
        if (h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h); // releases the lock
    }
};

TRunLock::TRunLock(const std::string &path) : impl_(std::make_unique<TImpl>()), path_(path) {
    winapi::TPrivateSecurity security(winapi::TPrivateSecurity::TKind::File);
    impl_->h = ::CreateFileW(winapi::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.Attributes(),
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (impl_->h == INVALID_HANDLE_VALUE)
        throw TRunLockError("Cannot open the lock file \"" + path + "\". " +
                            winapi::ErrorText(::GetLastError()));
}

TRunLock::~TRunLock() = default;

namespace {

bool Lock(HANDLE h, DWORD flags) {
    // The zeroed structure sets the offset to 0, so every process contends for the same first
    // byte, which need not exist in the file.
    OVERLAPPED o{};
    return ::LockFileEx(h, flags, 0, 1, 0, &o) != 0;
}

} // namespace

void TRunLock::Acquire() {
    if (!Lock(impl_->h, LOCKFILE_EXCLUSIVE_LOCK))
        throw TRunLockError("Cannot lock \"" + path_ + "\". " + winapi::ErrorText(::GetLastError()));
}

bool TRunLock::TryAcquire() {
    if (Lock(impl_->h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY))
        return true;
    const DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING)
        return false;
    throw TRunLockError("Cannot lock \"" + path_ + "\". " + winapi::ErrorText(err));
}

int32_t CurrentProcessId() {
    return static_cast<int32_t>(::GetCurrentProcessId());
}

bool ProcessAlive(int32_t pid) {
    if (pid <= 0)
        return false;
    HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // Denied access means that there is a process to protect; other errors count as not running.
    if (!p)
        return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    // An ended process can still be opened while a handle to it remains, so the exit code decides.
    const bool running = ::GetExitCodeProcess(p, &code) && code == STILL_ACTIVE;
    ::CloseHandle(p);
    return running;
}

bool ProcessRunsProgram(int32_t pid, const std::string &name) {
    if (!ProcessAlive(pid))
        return false;
    HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!p)
        return true; // alive, and not ours to look into
    wchar_t path[MAX_PATH * 2];
    DWORD size = static_cast<DWORD>(std::size(path));
    const bool known = ::QueryFullProcessImageNameW(p, 0, path, &size) != 0;
    ::CloseHandle(p);
    if (!known)
        return true;
    std::wstring file(path, size);
    if (auto slash = file.find_last_of(L"\\/"); slash != std::wstring::npos)
        file.erase(0, slash + 1);
    if (file.size() > 4 && _wcsicmp(file.c_str() + file.size() - 4, L".exe") == 0)
        file.resize(file.size() - 4);
    return _wcsicmp(file.c_str(), winapi::Widen(name).c_str()) == 0;
}
