#include "Generics/SubProcess.h"

#include "Generics/AppError.h"
#include "Generics/WinApi.h"

#include <algorithm>
#include <memory>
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

// The read end of one output pipe and what came through it. Shared with its reading thread, so a
// caller that stops waiting can leave the thread to finish on its own.
struct Sink {
    Handle pipe;
    std::string data;
};

std::thread StartReader(const std::shared_ptr<Sink> &sink) {
    return std::thread([sink] {
        char buf[4096];
        DWORD n = 0;
        while (::ReadFile(sink->pipe.Get(), buf, static_cast<DWORD>(sizeof buf), &n, nullptr) && n > 0)
            sink->data.append(buf, n);
        sink->pipe.Close();
    });
}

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

    std::shared_ptr<Sink> outSink, errSink;
    std::thread outReader, errReader;
    if (options.captureOutput) {
        outSink = std::make_shared<Sink>();
        *outSink->pipe.Out() = outRead.Release();
        errSink = std::make_shared<Sink>();
        *errSink->pipe.Out() = errRead.Release();
        outReader = StartReader(outSink);
        errReader = StartReader(errSink);
    }

    const bool limited = options.timeout.count() > 0;
    const auto deadline = Clock::now() + options.timeout;
    const DWORD interval = static_cast<DWORD>(std::max<long long>(options.pollInterval.count(), 1));
    for (;;) {
        DWORD w = ::WaitForSingleObject(process.Get(), interval);
        if (w == WAIT_OBJECT_0)
            break;
        if (w == WAIT_FAILED) {
            DWORD err = ::GetLastError();
            ::TerminateProcess(process.Get(), 1);
            ::WaitForSingleObject(process.Get(), INFINITE);
            if (outReader.joinable())
                outReader.join();
            if (errReader.joinable())
                errReader.join();
            throw AppError("Cannot wait for " + program + ": " + winapi::ErrorText(err));
        }
        if (options.cancel && options.cancel()) {
            result.cancelled = true;
            if (outReader.joinable())
                outReader.detach();
            if (errReader.joinable())
                errReader.detach();
            return result;
        }
        if (limited && Clock::now() >= deadline) {
            result.timedOut = true;
            ::TerminateProcess(process.Get(), 1);
            ::WaitForSingleObject(process.Get(), INFINITE);
            break;
        }
    }
    if (outReader.joinable())
        outReader.join();
    if (errReader.joinable())
        errReader.join();
    if (outSink)
        result.out = std::move(outSink->data);
    if (errSink)
        result.err = std::move(errSink->data);
    DWORD code = 0;
    result.exitCode = ::GetExitCodeProcess(process.Get(), &code) ? static_cast<int>(code) : -1;
    return result;
}

} // namespace subprocess
