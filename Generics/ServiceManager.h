#pragma once

#include "Generics/AppError.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The Windows headers map CreateService to CreateServiceA/W; the method keeps its own name in
// every unit that includes this header after them.
#ifdef CreateService
#undef CreateService
#endif

// Control of the system's services: the service control manager on Windows, systemd (through
// systemctl) elsewhere. A manager lives for one refresh or one action; it enumerates the services
// when activated and each TServiceInfo answers from the status stored at that enumeration.

// Current-state values 1 to 7 of the service control manager, in its order.
enum class TServiceState : uint32_t {
    ssStopped = 1,
    ssStartPending = 2,
    ssStopPending = 3,
    ssRunning = 4,
    ssContinuePending = 5,
    ssPausePending = 6,
    ssPaused = 7
};

// Accepted controls, from the bits 1, 2 and 4 of the accepted-controls value.
enum class TServiceAccept { saStop, saPauseContinue, saShutdown };

inline constexpr uint32_t kServiceAcceptStop = 0x1;
inline constexpr uint32_t kServiceAcceptPauseContinue = 0x2;
inline constexpr uint32_t kServiceAcceptShutdown = 0x4;

class TServiceAccepts {
public:
    TServiceAccepts() = default;
    static TServiceAccepts FromControlsAccepted(uint32_t controlsAccepted);
    bool Contains(TServiceAccept a) const { return (bits_ & Bit(a)) != 0; }
    void Include(TServiceAccept a) { bits_ |= Bit(a); }
    bool Empty() const { return bits_ == 0; }
    bool operator==(const TServiceAccepts &) const = default;

private:
    static uint8_t Bit(TServiceAccept a) { return static_cast<uint8_t>(1u << static_cast<unsigned>(a)); }
    uint8_t bits_ = 0;
};

// The service's status record as the service control manager reports it. systemd has no check
// points or wait hints; there they stay 0.
struct TServiceStatus {
    uint32_t dwServiceType = 0;
    uint32_t dwCurrentState = 0;
    uint32_t dwControlsAccepted = 0;
    uint32_t dwWin32ExitCode = 0;
    uint32_t dwServiceSpecificExitCode = 0;
    uint32_t dwCheckPoint = 0;
    uint32_t dwWaitHint = 0;
};

// Waiting for a state where the platform has no check points (systemd) polls at this interval and
// gives up when the state has not been reached within the limit. Start and stop of the sync
// service are quick, but a stop waits for a running refresh cycle to end.
inline constexpr std::chrono::milliseconds kServicePollInterval{500};
// The limit outlasts the unit's TimeoutStopSec (2 minutes), after which systemd ends the service.
inline constexpr std::chrono::milliseconds kServiceWaitLimit{150000};
// The error of a wait that the manager's cancel predicate gave up.
inline constexpr const char *kWaitCancelled = "Waiting for the service was cancelled";

// A service operation that failed. Its text is what the log shows: the operation's heading (when
// it has one), CR LF and the cause; Cause() is the cause alone, for a sentence of the caller's own.
class TServiceControlError : public AppError {
public:
    explicit TServiceControlError(const std::string &cause) : AppError(cause), cause_(cause) {}
    TServiceControlError(const std::string &heading, const std::string &cause)
        : AppError(heading + "\r\n" + cause), cause_(cause) {}
    const std::string &Cause() const { return cause_; }

private:
    std::string cause_;
};
// The heading of a failed CreateService.
inline constexpr const char *kCreateServiceFailed = "ERROR Creating Service !";

// The machine has no service framework to talk to: on Linux, systemd is not running (a container,
// a chroot, another init system) or systemctl is missing. Callers tell it apart from a service
// that does not exist.
class TNoServiceFramework : public TServiceControlError {
public:
    using TServiceControlError::TServiceControlError;
};
inline constexpr const char *kNoSystemd = "systemd is not running on this machine";

class TServiceManager;

class TServiceInfo {
public:
    TServiceInfo(TServiceManager &manager, int index, std::string serviceName, std::string displayName,
                 const TServiceStatus &status);
    virtual ~TServiceInfo();
    TServiceInfo(const TServiceInfo &) = delete;
    TServiceInfo &operator=(const TServiceInfo &) = delete;

    int Index() const { return FIndex; }
    const std::string &ServiceName() const { return FServiceName; }
    const std::string &DisplayName() const { return FDisplayName; }
    const TServiceStatus &ServiceStatus() const { return FServiceStatus; }

    // State of the stored status; "Service State unknown" outside 1 to 7.
    TServiceState State() const;
    TServiceAccepts Accepts() const;

    // Asks for the start; with Wait, returns once the service runs.
    void ServiceStart(bool Wait);
    // "Service cannot be Stopped" when the stored status does not accept the stop; with Wait,
    // returns once the service has stopped.
    void ServiceStop(bool Wait);

private:
    friend class TServiceManager;
    void WaitForState(TServiceState wanted);

    int FIndex;
    TServiceManager &FServiceManager;
    TServiceStatus FServiceStatus;
    std::string FServiceName;
    std::string FDisplayName;
};

class TServiceManager {
public:
    TServiceManager();
    virtual ~TServiceManager(); // deactivates
    TServiceManager(const TServiceManager &) = delete;
    TServiceManager &operator=(const TServiceManager &) = delete;

    bool Active() const;
    // true: connects and enumerates the services (nothing when already active); false: frees the
    // list and closes the connection.
    void SetActive(bool value);

    int ServiceCount() const { return static_cast<int>(FServices.size()); }
    TServiceInfo &Services(int index) { return *FServices.at(static_cast<size_t>(index)); }

    // The service whose name equals Name ignoring case; "Service not found" otherwise.
    TServiceInfo &GetServiceByName(const std::string &Name);

    // Asks for the one service Name (its name ignoring case, as GetServiceByName finds it) without
    // enumerating every service, connecting first when not active; its entry joins the list.
    // "Service not found" when there is none; TNoServiceFramework without a service framework.
    // Queries that the platform runs as programs give up early once Cancelled() answers true.
    TServiceInfo &QueryService(const std::string &Name);

    // Registers a new automatically started service running path_and_file; it is not started.
    // Waiting for the registration ends early when closing answers true (the program is closing).
    // On Windows the service is also given recovery actions (started again after a failure), the
    // program becomes the message file of the event-log source, and its folder (the data folder)
    // is made private to SYSTEM and Administrators.
    // Failures: a TServiceControlError, "ERROR Creating Service !" CR LF and the first error's message.
    void CreateService(const std::string &service_name, const std::string &service_display_name,
                       const std::string &path_and_file, const std::function<bool()> &closing = {});

    // Stops the service (waiting until it has stopped), then removes its registration: on Linux
    // disables the unit, removes its file and reloads systemd, and ImagePath and Description are
    // removed from the service's settings folder; on Windows deletes the service (its key goes
    // with it) and the event-log source. Returns false when there was nothing to remove.
    // TNoServiceFramework without a service framework, before anything is changed.
    bool DeleteService(const std::string &service_name);

    // Polling of the waits where the platform has no check points.
    void SetWaitTiming(std::chrono::milliseconds pollInterval, std::chrono::milliseconds limit);
    std::chrono::milliseconds PollInterval() const { return FPollInterval; }
    std::chrono::milliseconds WaitLimit() const { return FWaitLimit; }

    // Asked between the status queries of a wait: true gives the wait up with an error, so that a
    // closing program need not sit out a service that is slow to start or stop.
    void SetCancel(std::function<bool()> cancelled) { FCancel = std::move(cancelled); }
    bool Cancelled() const { return FCancel && FCancel(); }

    struct Connection; // platform connection; the manager is active while it is set

private:
    friend class TServiceInfo;
    void RebuildServicesList();
    // Opens the platform connection (nothing when it is open), without enumerating.
    void Connect();
    // Puts the entry of one queried service into the list, replacing an entry of the same name.
    TServiceInfo &KeepService(std::string serviceName, std::string displayName, const TServiceStatus &status);

    std::unique_ptr<Connection> FManager;
    std::string FMachineName; // empty: the local machine
    std::vector<std::unique_ptr<TServiceInfo>> FServices;
    std::chrono::milliseconds FPollInterval = kServicePollInterval;
    std::chrono::milliseconds FWaitLimit = kServiceWaitLimit;
    std::function<bool()> FCancel;
};

// The arguments of the "sc.exe" call that registers a service, one element per argument: each
// option name keeps its "=" and its value is the next argument, which is the blank after "="
// that sc.exe requires. The executable path is enclosed in double quotes so that the registered
// command line is the quoted path even when a folder holds blanks.
std::vector<std::string> ScCreateArguments(const std::string &service_name,
                                           const std::string &service_display_name,
                                           const std::string &path_and_file);
