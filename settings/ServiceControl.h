#pragma once

#include "Generics/ServiceManager.h"

#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

class QPushButton;
class TActivityIndicator;

// What the service panel shows for a state; no state: no such service, or no way to ask.
struct TServiceDisplay {
    const char *status;   // E_Service_Status
    const char *sentence; // E_Service, after AppName
    const char *button;   // Btn_Service
    bool panelsEnabled;   // the settings panels
};
TServiceDisplay ServiceDisplayOf(std::optional<TServiceState> state);
// The display of a machine without a service framework (Linux: systemd not running): a state of
// its own, whose "Create" cannot help.
TServiceDisplay NoServiceFrameworkDisplay();

// What one reading of the service's state found.
struct TServiceReading {
    bool noFramework = false;           // no service framework to ask (Linux: systemd not running)
    std::optional<TServiceState> state; // unset: no such service, or its state could not be read
};
// Asks for the state of the one service (never a list of every service), giving up early once
// `cancelled` answers true. Never throws.
TServiceReading ReadServiceState(const std::string &serviceName, const std::function<bool()> &cancelled = {});
TServiceDisplay ServiceDisplayOf(const TServiceReading &reading);

// The sentence after AppName once an action ("start", "stop" or "create") failed for `cause`
// (TThreadGestioServei::LastCause): what failed and why, in one line, e.g. " service could not be created:
// systemctl daemon-reload failed: Access denied."
std::string ServiceFailureSentence(const std::string &accio, const std::string &cause);

// The service executable installed beside the running settings program: its folder, "BS2_",
// appName and the program's own extension (".exe" on Windows, none on Linux). The current folder
// plays no part, so a program started from elsewhere never registers a file that is not there.
// AppError when the program's path is unknown or not absolute.
std::string ServiceExecutablePath(const std::string &programPath, const std::string &appName);

// Lays the empty journal "bbdd.db3" beside the service executable when it is missing (the
// journal never creates its own file); an existing one is kept. AppError when it cannot.
void EnsureEmptyJournal(const std::string &serviceExecutablePath);

// One service action ("start", "stop" or "create") on its own thread, so the window stays
// responsive while a service starts or stops. Given no action, it reads the service's state and
// takes the action the button offers for it: "create" without a service, "start" when stopped,
// "stop" when running, none in a pending state. Afterwards it reads the state the service got
// to. It touches no control: ain and btn only say whose action it is. Failures end it silently;
// LastError() keeps the message for diagnostics. The owner learns of its end through
// finished(), emitted on this thread, and must wait() for it before the object goes.
class TThreadGestioServei : public QThread {
public:
    struct TOptions {
        std::string serviceName;
        std::string serviceDisplayName;
        std::string appName;
        // Path of the running settings program (its folder holds the service executable).
        std::string programPath;
        std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> waitTiming;
    };

    // Stores the action and starts the thread at once; onEnd runs in context's thread once the
    // action has ended, successfully or not.
    TThreadGestioServei(std::string t_accio, TActivityIndicator *t_ain, QPushButton *t_btn, TOptions options,
                        QObject *context, std::function<void()> onEnd);
    ~TThreadGestioServei() override;

    // The program is closing: waits are given up and a running registration is not waited for.
    void Cancel() { closing_ = true; }
    // The failure that ended the action, empty after a success; read once the thread has ended.
    const std::string &LastError() const { return lastError_; }
    // Its cause alone, without the operation's heading: what the sentence after the action says.
    const std::string &LastCause() const { return lastCause_; }
    // The action taken ("" for none) and the state read at the end; read once the thread has ended.
    const std::string &Action() const { return action_; }
    const TServiceReading &Reading() const { return reading_; }

    const std::string accio;
    TActivityIndicator *const ain;
    QPushButton *const btn;

protected:
    void run() override;

private:
    const TOptions options_;
    std::atomic<bool> closing_{false};
    std::string lastError_;
    std::string lastCause_;
    std::string action_;
    TServiceReading reading_;
};
