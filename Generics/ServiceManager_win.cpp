// Service control through the Windows service control manager; creation through "sc.exe".

#include "Generics/ServiceManager.h"

#include "Generics/AppError.h"
#include "Generics/PrivateFile.h"
#include "Generics/SubProcess.h"
#include "Generics/SystemReport.h"
#include "Generics/Utf8Path.h"
#include "Generics/WinApi.h"
// windows.h maps CreateService to CreateServiceW; the method keeps its own name.
#undef CreateService

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Owns one service control manager handle and closes it at the end of its scope, so the throwing
// error paths below leak nothing. A null handle is allowed: callers test it with operator bool and
// the destructor skips it. Copying is barred because two owners would close the same handle twice.
class ScHandle {
public:
    explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
    ~ScHandle() {
        if (h_)
            ::CloseServiceHandle(h_);
    }
    ScHandle(const ScHandle &) = delete;
    ScHandle &operator=(const ScHandle &) = delete;
    SC_HANDLE Get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    SC_HANDLE h_;
};

// A pending service that gives no wait hint is looked at again after this long.
constexpr DWORD kDefaultWaitHintMs = 5000;

[[noreturn]] void RaiseOSError(DWORD code) {
    throw AppError(winapi::ErrorText(code));
}
// Has to run straight after the failing call, since a further Windows call may overwrite the
// thread's last error.
[[noreturn]] void RaiseLastOSError() {
    RaiseOSError(::GetLastError());
}

TServiceStatus FromNative(const SERVICE_STATUS &s) {
    TServiceStatus t;
    t.dwServiceType = s.dwServiceType;
    t.dwCurrentState = s.dwCurrentState;
    t.dwControlsAccepted = s.dwControlsAccepted;
    t.dwWin32ExitCode = s.dwWin32ExitCode;
    t.dwServiceSpecificExitCode = s.dwServiceSpecificExitCode;
    t.dwCheckPoint = s.dwCheckPoint;
    t.dwWaitHint = s.dwWaitHint;
    return t;
}

// Recovery of a service that fails (it ends without being asked to, or with an error): started
// again after these delays; the last one repeats for every later failure, and a day without a
// failure starts the count again.
constexpr DWORD kRestartDelaysMs[] = {10 * 1000, 60 * 1000, 5 * 60 * 1000};
constexpr DWORD kFailureCountResetS = 24 * 60 * 60;

void SetRecoveryActions(SC_HANDLE service) {
    SC_ACTION actions[std::size(kRestartDelaysMs)];
    for (size_t i = 0; i < std::size(kRestartDelaysMs); ++i)
        actions[i] = {SC_ACTION_RESTART, kRestartDelaysMs[i]};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = kFailureCountResetS;
    failure.cActions = static_cast<DWORD>(std::size(actions));
    failure.lpsaActions = actions;
    if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
        throw AppError("Cannot set the service's recovery actions: " + winapi::ErrorText(::GetLastError()));
    // An exit with an error code counts as a failure too, not only a crash (systemd's on-failure).
    // A service control manager that lacks this setting (Wine's) restarts after a crash only.
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) &&
        ::GetLastError() != ERROR_INVALID_LEVEL)
        throw AppError("Cannot set the service's recovery actions: " + winapi::ErrorText(::GetLastError()));
}

struct KeyCloser {
    void operator()(HKEY key) const { ::RegCloseKey(key); }
};
using KeyHandle = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

std::wstring EventLogSourceKey() {
    return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + winapi::Widen(kEventLogSource);
}

// The event log finds the text of the service's entries in the program's message table.
void RegisterEventLogSource(const std::string &messageFile) {
    HKEY raw = nullptr;
    LSTATUS st = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, EventLogSourceKey().c_str(), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &raw, nullptr);
    KeyHandle key(raw);
    const std::wstring file = winapi::Widen(messageFile);
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    if (st == ERROR_SUCCESS)
        st = ::RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                              reinterpret_cast<const BYTE *>(file.c_str()),
                              static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    if (st == ERROR_SUCCESS)
        st = ::RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD,
                              reinterpret_cast<const BYTE *>(&types), sizeof types);
    if (st != ERROR_SUCCESS)
        throw AppError(std::string("Cannot register the event-log source ") + kEventLogSource + ": " +
                       winapi::ErrorText(static_cast<DWORD>(st)));
}

void UnregisterEventLogSource() {
    const LSTATUS st = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, EventLogSourceKey().c_str());
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND)
        throw AppError(std::string("Cannot remove the event-log source ") + kEventLogSource + ": " +
                       winapi::ErrorText(static_cast<DWORD>(st)));
}

std::string SystemFolder() {
    wchar_t buf[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        RaiseLastOSError();
    return winapi::Narrow(buf, n);
}

} // namespace

// FManager holds one of these while the manager is active; resetting it closes the handle through
// ScHandle.
struct TServiceManager::Connection {
    explicit Connection(SC_HANDLE h) : manager(h) {}
    ScHandle manager;
};

TServiceManager::TServiceManager() = default;

TServiceManager::~TServiceManager() {
    SetActive(false);
}

bool TServiceManager::Active() const {
    return FManager != nullptr;
}

void TServiceManager::SetActive(bool value) {
    if (!value) {
        FServices.clear();
        FManager.reset();
        return;
    }
    if (FManager)
        return;
    Connect();
    try {
        RebuildServicesList();
    } catch (...) {
        FServices.clear();
        FManager.reset();
        throw;
    }
}

void TServiceManager::Connect() {
    if (FManager)
        return;
    std::wstring machine = winapi::Widen(FMachineName);
    SC_HANDLE h = ::OpenSCManagerW(machine.empty() ? nullptr : machine.c_str(), nullptr,
                                   SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    if (!h)
        RaiseLastOSError();
    FManager = std::make_unique<Connection>(h);
}

TServiceInfo &TServiceManager::QueryService(const std::string &Name) {
    Connect();
    // The service control manager finds a service by its name ignoring case.
    ScHandle service(::OpenServiceW(FManager->manager.Get(), winapi::Widen(Name).c_str(),
                                    SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    if (!service) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_SERVICE_DOES_NOT_EXIST)
            throw AppError("Service not found");
        RaiseOSError(err);
    }
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service.Get(), &status))
        RaiseLastOSError();
    std::string display = Name;
    DWORD needed = 0;
    ::QueryServiceConfigW(service.Get(), nullptr, 0, &needed);
    if (needed > 0) {
        // Whole records, so the buffer is aligned for them; the strings follow inside it.
        std::vector<QUERY_SERVICE_CONFIGW> config(needed / sizeof(QUERY_SERVICE_CONFIGW) + 1);
        if (::QueryServiceConfigW(service.Get(), config.data(),
                                  static_cast<DWORD>(config.size() * sizeof(QUERY_SERVICE_CONFIGW)),
                                  &needed) &&
            config[0].lpDisplayName != nullptr)
            display = winapi::Narrow(std::wstring(config[0].lpDisplayName));
    }
    return KeepService(Name, std::move(display), FromNative(status));
}

// Needs an active connection, as FManager is used unchecked. Clearing destroys the present
// TServiceInfo objects, so pointers to them must not be used after this call.
void TServiceManager::RebuildServicesList() {
    FServices.clear();
    SC_HANDLE manager = FManager->manager.Get();
    DWORD bytesNeeded = 0, count = 0, resume = 0;
    // First call with no buffer only learns the size.
    if (::EnumServicesStatusW(manager, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &bytesNeeded, &count,
                              &resume))
        return;
    DWORD err = ::GetLastError();
    if (err != ERROR_MORE_DATA)
        RaiseOSError(err);
    // Whole records, so the buffer is aligned for them; the strings follow them inside it.
    std::vector<ENUM_SERVICE_STATUSW> buffer(bytesNeeded / sizeof(ENUM_SERVICE_STATUSW) + 1);
    // The division rounds down and the extra record makes up for it: for 1000 bytes needed and
    // 48-byte records, 20 + 1 records give 1008 bytes.
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(ENUM_SERVICE_STATUSW));
    count = 0;
    resume = 0;
    if (!::EnumServicesStatusW(manager, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(), size, &bytesNeeded,
                               &count, &resume))
        return;
    for (DWORD i = 0; i < count; ++i) {
        const ENUM_SERVICE_STATUSW &e = buffer[i];
        // The names point into buffer, which ends with this method, so they are copied. Null is
        // tested first because a std::wstring cannot be built from it.
        std::string name = e.lpServiceName ? winapi::Narrow(std::wstring(e.lpServiceName)) : std::string();
        std::string display = e.lpDisplayName ? winapi::Narrow(std::wstring(e.lpDisplayName)) : std::string();
        FServices.push_back(std::make_unique<TServiceInfo>(*this, static_cast<int>(i), std::move(name),
                                                           std::move(display), FromNative(e.ServiceStatus)));
    }
}

// Without Wait this returns once the start request is accepted, perhaps before the service runs,
// and leaves FServiceStatus as it was. Starting a service that already runs fails with the
// system's error.
void TServiceInfo::ServiceStart(bool Wait) {
    if (!FServiceManager.FManager)
        throw AppError("The service manager is not active");
    ScHandle service(::OpenServiceW(FServiceManager.FManager->manager.Get(),
                                    winapi::Widen(FServiceName).c_str(),
                                    SERVICE_START | SERVICE_QUERY_STATUS));
    if (!service)
        RaiseLastOSError();
    if (!::StartServiceW(service.Get(), 0, nullptr))
        RaiseLastOSError();
    if (Wait)
        WaitForState(TServiceState::ssRunning);
}

void TServiceInfo::ServiceStop(bool Wait) {
    if (!FServiceManager.FManager)
        throw AppError("The service manager is not active");
    ScHandle service(::OpenServiceW(FServiceManager.FManager->manager.Get(),
                                    winapi::Widen(FServiceName).c_str(),
                                    SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service)
        RaiseLastOSError();
    if (!Accepts().Contains(TServiceAccept::saStop))
        throw AppError("Service cannot be Stopped");
    SERVICE_STATUS status{};
    if (!::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status))
        RaiseLastOSError();
    // This is the state right after the request, often still "stop pending", and it is what stays
    // in the object when the caller does not wait.
    FServiceStatus = FromNative(status);
    if (Wait)
        WaitForState(TServiceState::ssStopped);
}

// Waits while the service advances its check point: it fails once a whole wait hint (5 seconds
// when the service gives none) passes without the check point moving. The status is polled
// meanwhile rather than slept through, since a stop's hint covers a whole refresh cycle (many
// minutes) while the stop itself usually takes milliseconds.
void TServiceInfo::WaitForState(TServiceState wanted) {
    ScHandle service(::OpenServiceW(FServiceManager.FManager->manager.Get(),
                                    winapi::Widen(FServiceName).c_str(), SERVICE_QUERY_STATUS));
    if (!service)
        RaiseLastOSError();
    // Each poll overwrites FServiceStatus, so after a time-out or a cancellation the object shows
    // the last state seen.
    auto query = [&]() {
        SERVICE_STATUS status{};
        if (!::QueryServiceStatus(service.Get(), &status))
            RaiseLastOSError();
        FServiceStatus = FromNative(status);
    };
    using Clock = std::chrono::steady_clock;
    // The comparison relies on TServiceState having the same numbers as the Win32 service states.
    const auto wantedValue = static_cast<DWORD>(wanted);
    // std::clamp below needs an upper bound that is not under its lower one, so a zero interval is
    // raised to 1 ms.
    const auto poll = std::max(FServiceManager.PollInterval(), std::chrono::milliseconds(1));
    query();
    DWORD checkPoint = FServiceStatus.dwCheckPoint;
    auto progressAt = Clock::now();
    while (FServiceStatus.dwCurrentState != wantedValue) {
        const std::chrono::milliseconds hint(FServiceStatus.dwWaitHint != 0 ? FServiceStatus.dwWaitHint
                                                                            : kDefaultWaitHintMs);
        if (FServiceManager.Cancelled())
            throw AppError(kWaitCancelled);
        // The sleep is the shorter of the poll interval and the time left: with a hint of 5000 ms,
        // 4900 ms gone and a poll of 250 ms, it is 100 ms. At or past the deadline the clamp turns
        // it into 1 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(progressAt + hint - Clock::now());
        ::Sleep(static_cast<DWORD>(std::clamp(left, std::chrono::milliseconds(1), poll).count()));
        query();
        // Tested before the time-out, so a state reached just at the deadline still counts as
        // success.
        if (FServiceStatus.dwCurrentState == wantedValue)
            break;
        if (FServiceStatus.dwCheckPoint != checkPoint) {
            checkPoint = FServiceStatus.dwCheckPoint;
            progressAt = Clock::now();
        } else if (Clock::now() - progressAt >= hint) {
            throw AppError("Service did not react within timeframe given");
        }
    }
}

void TServiceManager::CreateService(const std::string &service_name, const std::string &service_display_name,
                                    const std::string &path_and_file, const std::function<bool()> &closing) {
    try {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(Utf8Path(path_and_file), ec))
            throw AppError("The service executable '" + path_and_file + "' does not exist");
        // From the system folder by its full path, never found through the current folder.
        subprocess::TRunOptions options;
        options.captureOutput = false;
        options.showWindow = true;
        options.cancel = closing;
        const subprocess::TRunResult created =
            subprocess::Run(SystemFolder() + "\\sc.exe",
                            ScCreateArguments(service_name, service_display_name, path_and_file), options);
        if (created.cancelled)
            return; // the program is closing; the next display shows what became of it
        // sc.exe's exit code is the system's error code (1073: the service exists already).
        if (created.exitCode != 0)
            throw AppError("sc.exe could not create the service: " +
                           winapi::ErrorText(static_cast<DWORD>(created.exitCode)));
        ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        if (!manager)
            RaiseLastOSError();
        ScHandle service(::OpenServiceW(manager.Get(), winapi::Widen(service_name).c_str(),
                                        SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG));
        if (!service)
            throw AppError("sc.exe did not register the service: " + winapi::ErrorText(::GetLastError()));
        SetRecoveryActions(service.Get());
        RegisterEventLogSource(path_and_file);
        // The journal, the logs, the audit trail and the status live beside the program.
        privatefile::RestrictDataFolder(PathUtf8(Utf8Path(path_and_file).parent_path()));
    } catch (const std::exception &e) {
        throw TServiceControlError(kCreateServiceFailed, ExceptionMessage(e));
    }
}

bool TServiceManager::DeleteService(const std::string &service_name) {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager)
        RaiseLastOSError();
    ScHandle service(::OpenServiceW(manager.Get(), winapi::Widen(service_name).c_str(),
                                    SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) {
        const DWORD err = ::GetLastError();
        if (err != ERROR_SERVICE_DOES_NOT_EXIST)
            RaiseOSError(err);
        UnregisterEventLogSource();
        return false;
    }
    // Stopped first, so that no refresh cycle goes on in a service that no longer exists.
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service.Get(), &status))
        RaiseLastOSError();
    if (status.dwCurrentState != SERVICE_STOPPED) {
        if (status.dwCurrentState != SERVICE_STOP_PENDING &&
            !::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status)) {
            const DWORD err = ::GetLastError();
            if (err != ERROR_SERVICE_NOT_ACTIVE)
                RaiseOSError(err);
        }
        const auto deadline = std::chrono::steady_clock::now() + WaitLimit();
        while (::QueryServiceStatus(service.Get(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
            if (std::chrono::steady_clock::now() >= deadline)
                throw AppError("Service did not react within timeframe given");
            std::this_thread::sleep_for(PollInterval());
        }
    }
    if (!::DeleteService(service.Get()))
        RaiseLastOSError();
    UnregisterEventLogSource();
    return true;
}
