// Service control through the Windows service control manager; creation through "sc.exe".

#include "Generics/ServiceManager.h"

#include "Generics/AppError.h"
#include "Generics/SubProcess.h"
#include "Generics/WinApi.h"
// windows.h maps CreateService to CreateServiceW; the method keeps its own name.
#undef CreateService

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace {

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

std::string SystemFolder() {
    wchar_t buf[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        RaiseLastOSError();
    return winapi::Narrow(buf, n);
}

} // namespace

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
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(ENUM_SERVICE_STATUSW));
    count = 0;
    resume = 0;
    if (!::EnumServicesStatusW(manager, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(), size, &bytesNeeded,
                               &count, &resume))
        return;
    for (DWORD i = 0; i < count; ++i) {
        const ENUM_SERVICE_STATUSW &e = buffer[i];
        std::string name = e.lpServiceName ? winapi::Narrow(std::wstring(e.lpServiceName)) : std::string();
        std::string display = e.lpDisplayName ? winapi::Narrow(std::wstring(e.lpDisplayName)) : std::string();
        FServices.push_back(std::make_unique<TServiceInfo>(*this, static_cast<int>(i), std::move(name),
                                                           std::move(display), FromNative(e.ServiceStatus)));
    }
}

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
    auto query = [&]() {
        SERVICE_STATUS status{};
        if (!::QueryServiceStatus(service.Get(), &status))
            RaiseLastOSError();
        FServiceStatus = FromNative(status);
    };
    using Clock = std::chrono::steady_clock;
    const auto wantedValue = static_cast<DWORD>(wanted);
    const auto poll = std::max(FServiceManager.PollInterval(), std::chrono::milliseconds(1));
    query();
    DWORD checkPoint = FServiceStatus.dwCheckPoint;
    auto progressAt = Clock::now();
    while (FServiceStatus.dwCurrentState != wantedValue) {
        const std::chrono::milliseconds hint(FServiceStatus.dwWaitHint != 0 ? FServiceStatus.dwWaitHint
                                                                            : kDefaultWaitHintMs);
        if (FServiceManager.Cancelled())
            throw AppError(kWaitCancelled);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(progressAt + hint - Clock::now());
        ::Sleep(static_cast<DWORD>(std::clamp(left, std::chrono::milliseconds(1), poll).count()));
        query();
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
        if (!std::filesystem::is_regular_file(std::filesystem::path(winapi::Widen(path_and_file)), ec))
            throw AppError("The service executable '" + path_and_file + "' does not exist");
        // From the system folder by its full path, never found through the current folder.
        subprocess::TRunOptions options;
        options.captureOutput = false;
        options.showWindow = true;
        options.cancel = closing;
        // Its exit code is not examined: the refreshed display shows whether the service exists.
        subprocess::Run(SystemFolder() + "\\sc.exe",
                        ScCreateArguments(service_name, service_display_name, path_and_file), options);
    } catch (const std::exception &e) {
        throw TServiceControlError(kCreateServiceFailed, ExceptionMessage(e));
    }
}
