#include "Generics/ServiceManager.h"

#include "Generics/AppError.h"
#include "Generics/StrUtils.h"

#include <utility>

// Bits are tested one by one and unknown ones dropped: 5 (1 + 4) gives stop and shutdown, 8 gives
// an empty set.
TServiceAccepts TServiceAccepts::FromControlsAccepted(uint32_t controlsAccepted) {
    TServiceAccepts a;
    if (controlsAccepted & kServiceAcceptStop)
        a.Include(TServiceAccept::saStop);
    if (controlsAccepted & kServiceAcceptPauseContinue)
        a.Include(TServiceAccept::saPauseContinue);
    if (controlsAccepted & kServiceAcceptShutdown)
        a.Include(TServiceAccept::saShutdown);
    return a;
}

TServiceInfo::TServiceInfo(TServiceManager &manager, int index, std::string serviceName,
                           std::string displayName, const TServiceStatus &status)
    : FIndex(index), FServiceManager(manager), FServiceStatus(status), FServiceName(std::move(serviceName)),
      FDisplayName(std::move(displayName)) {}

TServiceInfo::~TServiceInfo() = default;

TServiceState TServiceInfo::State() const {
    // Checked before the cast, so no value without an enumerator gets out: a default status holds
    // 0 and throws.
    uint32_t s = FServiceStatus.dwCurrentState;
    if (s < static_cast<uint32_t>(TServiceState::ssStopped) ||
        s > static_cast<uint32_t>(TServiceState::ssPaused))
        throw AppError("Service State unknown");
    return static_cast<TServiceState>(s);
}

TServiceAccepts TServiceInfo::Accepts() const {
    return TServiceAccepts::FromControlsAccepted(FServiceStatus.dwControlsAccepted);
}

// The reference points into the list and dies when the list is cleared. A manager that is not
// active has an empty list, so each name throws.
TServiceInfo &TServiceManager::GetServiceByName(const std::string &Name) {
    for (auto &s : FServices)
        if (strutil::EqualsIgnoreCaseAscii(s->ServiceName(), Name))
            return *s;
    throw AppError("Service not found");
}

TServiceInfo &TServiceManager::KeepService(std::string serviceName, std::string displayName,
                                           const TServiceStatus &status) {
    for (auto &s : FServices)
        if (strutil::EqualsIgnoreCaseAscii(s->ServiceName(), serviceName)) {
            // Updated in place: callers may hold the entry.
            s->FServiceName = std::move(serviceName);
            s->FDisplayName = std::move(displayName);
            s->FServiceStatus = status;
            return *s;
        }
    FServices.push_back(std::make_unique<TServiceInfo>(
        *this, static_cast<int>(FServices.size()), std::move(serviceName), std::move(displayName), status));
    return *FServices.back();
}

void TServiceManager::SetWaitTiming(std::chrono::milliseconds pollInterval, std::chrono::milliseconds limit) {
    FPollInterval = pollInterval;
    FWaitLimit = limit;
}

std::vector<std::string> ScCreateArguments(const std::string &service_name,
                                           const std::string &service_display_name,
                                           const std::string &path_and_file) {
    // The quotes are part of the element: C:\A B\x.exe, 12 characters, becomes 14.
    return {"CREATE", service_name, "binPath=",     "\"" + path_and_file + "\"",
            "start=", "auto",       "DisplayName=", service_display_name};
}
