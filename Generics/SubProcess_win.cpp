#include "Generics/SubProcess.h"

#include "Generics/AppError.h"
#include "Generics/WinApi.h"

#include <algorithm>
#include <cwchar>
#include <thread>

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

// The environment block of CreateProcessW: this process's variables with `extra` set over them,
// sorted by name ignoring case as Windows expects, each ended by a NUL and the block by another.
std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>> &extra) {
    std::vector<std::string> current;
    if (wchar_t *block = ::GetEnvironmentStringsW()) {
        for (const wchar_t *e = block; *e; e += wcslen(e) + 1)
            current.push_back(winapi::Narrow(e, wcslen(e)));
        ::FreeEnvironmentStringsW(block);
    }
    std::vector<std::wstring> entries;
    for (const std::string &e : MergedEnvironment(current, extra, true))
        entries.push_back(winapi::Widen(e));
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring &a, const std::wstring &b) {
        return _wcsicmp(a.c_str(), b.c_str()) < 0;
    });
    std::wstring out;
    for (const std::wstring &e : entries) {
        out += e;
        out += L'\0';
    }
    out += L'\0';
    return out;
}

// Hands `text` to a program's standard input from a thread of its own, so that a program that
// reads late, or never, holds up nobody; the thread ends when all is written or the program's end
// of the pipe is gone.
void FeedInput(HANDLE writeEnd, std::string text) {
    std::thread([writeEnd, text = std::move(text)] {
        Handle pipe(writeEnd);
        for (size_t done = 0; done < text.size();) {
            DWORD n = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 65536));
            if (!::WriteFile(pipe.Get(), text.data() + done, chunk, &n, nullptr) || n == 0)
                break;
            done += n;
        }
    }).detach();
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
    Handle outRead, outWrite, errRead, errWrite, nul, inRead, inWrite;
    if (options.captureOutput) {
        MakePipe(outRead, outWrite, program);
        MakePipe(errRead, errWrite, program);
        SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (options.input) {
            MakePipe(inRead, inWrite, program);
            // The child reads; only its end is inherited.
            ::SetHandleInformation(inRead.Get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
            ::SetHandleInformation(inWrite.Get(), HANDLE_FLAG_INHERIT, 0);
        } else {
            *nul.Out() = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        }
        si.dwFlags |= STARTF_USESTDHANDLES;
        si.hStdInput = options.input ? inRead.Get() : nul.Get();
        si.hStdOutput = outWrite.Get();
        si.hStdError = errWrite.Get();
        flags |= CREATE_NO_WINDOW;
    } else if (options.showWindow) {
        si.dwFlags |= STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_SHOWNORMAL;
    } else {
        flags |= CREATE_NO_WINDOW;
    }

    std::wstring environment;
    if (!options.environment.empty()) {
        environment = EnvironmentBlock(options.environment);
        flags |= CREATE_UNICODE_ENVIRONMENT;
    }

    PROCESS_INFORMATION pi{};
    // A program given with its path runs from exactly there; a bare name is looked up.
    BOOL started = ::CreateProcessW(hasPath ? application.c_str() : nullptr, commandLine.data(), nullptr,
                                    nullptr, options.captureOutput ? TRUE : FALSE, flags,
                                    environment.empty() ? nullptr : environment.data(), nullptr, &si, &pi);
    DWORD startError = ::GetLastError();
    outWrite.Close();
    errWrite.Close();
    nul.Close();
    inRead.Close();
    if (!started)
        throw AppError("Cannot run " + program + ": " + winapi::ErrorText(startError));
    if (options.input)
        FeedInput(inWrite.Release(), *options.input);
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
