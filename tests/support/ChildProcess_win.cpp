/*
 * Starts the child with CreateProcessW and follows it through its process handle. The constructor
 * turns the arguments and the environment into the wide strings that call takes, opens inheritable
 * handles for the three standard streams, and leaves the process handle and any pipe end in impl_,
 * whose THandle members close them. Ended() polls the process handle, Wait() repeats that until
 * the timeout and then terminates the child, and the destructor terminates one whose status has
 * not been collected.
 */
#include "support/ChildProcess.h"

#include "Generics/SubProcess.h"
#include "Generics/Utf8Path.h"
#include "Generics/WinApi.h"

#include <cwctype>
#include <stdexcept>

namespace testsupport {

namespace {

// SIGKILL's number (the Windows C runtime defines no such signal), and the status of a child
// ended by it, as on POSIX.
constexpr int kSigKill = 9;
constexpr DWORD kKilledStatus = 128 + kSigKill;
// Bounds the wait after TerminateProcess, which only starts the termination and returns before the
// process is gone.
constexpr DWORD kTerminateWaitMs = 10000;

// Owns one handle and closes it once; copying is barred because two owners would close the same
// handle twice.
struct THandle {
    HANDLE h = nullptr;
    THandle() = default;
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, other calls with null. Folding the
    // first into null leaves Close() a single value to test.
    explicit THandle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
    ~THandle() { Close(); }
    THandle(const THandle &) = delete;
    THandle &operator=(const THandle &) = delete;
    void Close() {
        if (h)
            ::CloseHandle(h);
        h = nullptr;
    }
};

// A file handle the child inherits; shared for reading and deleting, so that the test reads what
// the child writes while it runs.
HANDLE InheritedFile(const std::filesystem::path &p, bool write) {
    // TRUE marks the handle as inheritable, without which the child could not use the value passed
    // to it in STARTUPINFOW.
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE h = ::CreateFileW(p.wstring().c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                             write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + p.string() + ": " + winapi::ErrorText(::GetLastError()));
    return h;
}

std::wstring Upper(std::wstring s) {
    for (auto &c : s)
        c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

// This process's environment with `extra` set on top (names compare without case, as Windows
// does), as a block for CreateProcessW: sorted NUL-terminated entries, then one more NUL.
std::wstring EnvironmentBlock(const std::map<std::string, std::string> &extra) {
    // The upper-case key makes Path and PATH one entry, and the map's order gives the sorted
    // block.
    std::map<std::wstring, std::wstring> all; // upper-case name -> "Name=value"
    if (wchar_t *env = ::GetEnvironmentStringsW()) {
        for (const wchar_t *e = env; *e; e += std::wcslen(e) + 1) {
            const std::wstring kv = e;
            const auto eq = kv.find(L'=', 1); // "=C:=C:\..." entries start with '='
            if (eq != std::wstring::npos)
                all[Upper(kv.substr(0, eq))] = kv;
        }
        ::FreeEnvironmentStringsW(env);
    }
    for (const auto &[k, v] : extra) {
        const std::wstring name = winapi::Widen(k);
        all[Upper(name)] = name + L"=" + winapi::Widen(v);
    }
    std::wstring block;
    for (const auto &entry : all) {
        block += entry.second;
        block += L'\0';
    }
    // Ends the block: A=1 and B=2 become A=1, NUL, B=2, NUL and this last NUL.
    block += L'\0';
    return block;
}

} // namespace

struct ChildProcess::TImpl {
    THandle process;
    THandle input; // the test's end of a standard-input pipe
};

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const Options &options)
    : impl_(std::make_unique<TImpl>()) {
    if (argv.empty())
        throw std::runtime_error("a child process needs a program");
    std::filesystem::path program = Utf8Path(argv[0]);
    if (!program.has_extension())
        program += ".exe";
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    // Kept in a string of its own because CreateProcessW may write into the command-line buffer it
    // is given.
    std::wstring commandLine = winapi::Widen(subprocess::WindowsCommandLine(PathUtf8(program), args));
    std::wstring environment = EnvironmentBlock(options.env);

    WriteFileText(io_.path() / "in", options.stdinText);
    // These local handles close when the constructor returns or throws; a started child keeps its
    // inherited copies.
    THandle in, out(InheritedFile(io_.path() / "out", true)), err(InheritedFile(io_.path() / "err", true));
    if (options.stdinPipe) {
        // Both ends are created inheritable, and the write end is then excluded again. A child
        // that inherited it would hold its own input open and never see the end of it after
        // CloseInput().
        SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        if (!::CreatePipe(&readEnd, &writeEnd, &sa, 0))
            throw std::runtime_error("pipe failed: " + winapi::ErrorText(::GetLastError()));
        in.h = readEnd;
        impl_->input.h = writeEnd;
        ::SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
    } else {
        in.h = InheritedFile(io_.path() / "in", false);
    }

    STARTUPINFOW si{};
    si.cb = static_cast<DWORD>(sizeof si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in.h;
    si.hStdOutput = out.h;
    si.hStdError = err.h;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.wstring().c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &si,
                          &pi))
        throw std::runtime_error("cannot start " + PathUtf8(program) + ": " +
                                 winapi::ErrorText(::GetLastError()));
    ::CloseHandle(pi.hThread);
    impl_->process.h = pi.hProcess;
}

ChildProcess::~ChildProcess() {
    CloseInput();
    if (impl_->process.h && status_ < 0) {
        ::TerminateProcess(impl_->process.h, kKilledStatus);
        ::WaitForSingleObject(impl_->process.h, kTerminateWaitMs);
    }
}

void ChildProcess::Signal(int sig) {
    if (sig != kSigKill)
        throw std::logic_error("Windows has no signal " + std::to_string(sig) + " to send; only SIGKILL (9)");
    // The exit code passed here is 137, so Ended() later reports the same status as for SIGKILL on
    // POSIX.
    if (impl_->process.h && status_ < 0)
        ::TerminateProcess(impl_->process.h, kKilledStatus);
}

void ChildProcess::CloseInput() {
    impl_->input.Close();
}

bool ChildProcess::Ended() {
    if (status_ >= 0)
        return true;
    if (::WaitForSingleObject(impl_->process.h, 0) == WAIT_OBJECT_0) {
        DWORD code = 0;
        status_ = ::GetExitCodeProcess(impl_->process.h, &code) ? static_cast<int>(code) : 255;
    }
    return status_ >= 0;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (WaitUntil([&] { return Ended(); }, timeout))
        return status_;
    ::TerminateProcess(impl_->process.h, kKilledStatus);
    ::WaitForSingleObject(impl_->process.h, kTerminateWaitMs);
    // Status() gives 137 from here on, although this call itself returns -1.
    status_ = static_cast<int>(kKilledStatus);
    return -1;
}

} // namespace testsupport
