#include "Generics/SubProcess.h"

#include "Generics/AppError.h"
#include "Generics/WinApi.h"

#include <algorithm>

namespace subprocess {

namespace {

using Clock = std::chrono::steady_clock;

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { Close(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE Get() const { return h_; }
    HANDLE *Out() {
        Close();
        return &h_;
    }
    HANDLE Release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void Close() {
        if (h_ && h_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// Reads what a pipe holds without blocking. A blocking read would wait for every write end to
// close, and a process that inherited one (Wine starts helper processes of its own while a
// child is being created) can keep it open for ever; polling lets the wait end with the child.
// False once the pipe is closed at the other end or broken.
bool Drain(HANDLE pipe, std::string &data) {
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
            return false;
        if (available == 0)
            return true;
        char buf[4096];
        DWORD n = 0;
        DWORD want = std::min<DWORD>(available, static_cast<DWORD>(sizeof buf));
        if (!::ReadFile(pipe, buf, want, &n, nullptr))
            return false;
        data.append(buf, n);
    }
}

// How long the output of a child that has ended may still come in. Its own writes are in the
// pipe by then; this only covers a grandchild that writes on.
constexpr std::chrono::milliseconds kOutputGrace{500};
// A terminated process ends at once; this bounds the wait should the system not say so.
constexpr DWORD kTerminateWaitMs = 10000;

void MakePipe(Handle &readEnd, Handle &writeEnd, const std::string &program) {
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(readEnd.Out(), writeEnd.Out(), &sa, 0))
        throw AppError("Cannot run " + program + ": " + winapi::ErrorText(::GetLastError()));
    // Only the child's end is inherited.
    ::SetHandleInformation(readEnd.Get(), HANDLE_FLAG_INHERIT, 0);
}

} // namespace

TRunResult Run(const std::string &program, const std::vector<std::string> &args, const TRunOptions &options) {
    TRunResult result;
    std::wstring application = winapi::Widen(program);
    std::wstring commandLine = winapi::Widen(WindowsCommandLine(program, args));
    const bool hasPath = program.find_first_of("\\/:") != std::string::npos;

    STARTUPINFOW si{};
    si.cb = static_cast<DWORD>(sizeof si);
    DWORD flags = 0;
    Handle outRead, outWrite, errRead, errWrite, nul;
    if (options.captureOutput) {
        MakePipe(outRead, outWrite, program);
        MakePipe(errRead, errWrite, program);
        SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        *nul.Out() = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        si.dwFlags |= STARTF_USESTDHANDLES;
        si.hStdInput = nul.Get();
        si.hStdOutput = outWrite.Get();
        si.hStdError = errWrite.Get();
        flags |= CREATE_NO_WINDOW;
    } else if (options.showWindow) {
        si.dwFlags |= STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_SHOWNORMAL;
    } else {
        flags |= CREATE_NO_WINDOW;
    }

    PROCESS_INFORMATION pi{};
    // A program given with its path runs from exactly there; a bare name is looked up.
    BOOL started =
        ::CreateProcessW(hasPath ? application.c_str() : nullptr, commandLine.data(), nullptr, nullptr,
                         options.captureOutput ? TRUE : FALSE, flags, nullptr, nullptr, &si, &pi);
    DWORD startError = ::GetLastError();
    outWrite.Close();
    errWrite.Close();
    nul.Close();
    if (!started)
        throw AppError("Cannot run " + program + ": " + winapi::ErrorText(startError));
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);
    thread.Close();

    struct Output {
        Handle pipe;
        std::string data;
        bool open = false;
    } out, err;
    if (options.captureOutput) {
        *out.pipe.Out() = outRead.Release();
        *err.pipe.Out() = errRead.Release();
        out.open = err.open = true;
    }
    auto drainAll = [&] {
        for (Output *o : {&out, &err})
            if (o->open && !Drain(o->pipe.Get(), o->data)) {
                o->open = false;
                o->pipe.Close();
            }
    };

    const bool limited = options.timeout.count() > 0;
    const auto deadline = Clock::now() + options.timeout;
    const DWORD interval = static_cast<DWORD>(std::max<long long>(options.pollInterval.count(), 1));
    for (;;) {
        DWORD w = ::WaitForSingleObject(process.Get(), interval);
        drainAll();
        if (w == WAIT_OBJECT_0)
            break;
        if (w == WAIT_FAILED) {
            DWORD err = ::GetLastError();
            ::TerminateProcess(process.Get(), 1);
            ::WaitForSingleObject(process.Get(), kTerminateWaitMs);
            throw AppError("Cannot wait for " + program + ": " + winapi::ErrorText(err));
        }
        if (options.cancel && options.cancel()) {
            result.cancelled = true;
            return result;
        }
        if (limited && Clock::now() >= deadline) {
            result.timedOut = true;
            ::TerminateProcess(process.Get(), 1);
            ::WaitForSingleObject(process.Get(), kTerminateWaitMs);
            break;
        }
    }
    // The child has ended: take what is left until the pipes close or stay empty for the grace.
    const auto graceEnd = Clock::now() + kOutputGrace;
    drainAll();
    while ((out.open || err.open) && Clock::now() < graceEnd) {
        ::Sleep(std::min<DWORD>(interval, 20));
        drainAll();
    }
    result.out = std::move(out.data);
    result.err = std::move(err.data);
    DWORD code = 0;
    result.exitCode = ::GetExitCodeProcess(process.Get(), &code) ? static_cast<int>(code) : -1;
    return result;
}

} // namespace subprocess
