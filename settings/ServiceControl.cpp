/*
 * Reads the state of a system service, words it for display, and creates, starts or stops the
 * service on a worker thread. TThreadGestioServei starts itself when constructed; run() performs
 * the action asked for, or picks one from the current state, and then reads the state again.
 * Errors are kept in the object instead of thrown, and onEnd is queued to the context object once
 * the thread has finished, which is the time to read the results.
 */
#include "settings/ServiceControl.h"

#include "Generics/AppError.h"
#include "Generics/JournalFile.h"
#include "Generics/StrUtils.h"
#include "Generics/Utf8Path.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

// An empty state means that there is no service. Pending and paused states offer "Start", yet
// run() takes no action for them when it chooses by state itself. Only the running state has false
// as its last value.
TServiceDisplay ServiceDisplayOf(std::optional<TServiceState> state) {
    if (!state)
        return {"Not Exist", " service not created.", "Create", true};
    switch (*state) {
    case TServiceState::ssStopped:
        return {"Stopped", " service has been stopped.", "Start", true};
    case TServiceState::ssStartPending:
        return {"Start Pending", " service is pending to start.", "Start", true};
    case TServiceState::ssStopPending:
        return {"Stop Pending", " service is pending to stop.", "Start", true};
    case TServiceState::ssRunning:
        return {"Running", " service has been started.", "Stop", false};
    case TServiceState::ssContinuePending:
        return {"Continue Pending", " service is still pending.", "Start", true};
    case TServiceState::ssPausePending:
        return {"Pause Pending", " service is pending to pause.", "Start", true};
    case TServiceState::ssPaused:
        return {"Paused", " service is paused.", "Start", true};
    }
    // Reached only by a value outside the cases above, which is shown like a missing service.
    return {"Not Exist", " service not created.", "Create", true};
}

// Exceptions do not leave this function. A missing framework is flagged, while any other failure
// leaves the state empty, just as for a service that does not exist.
TServiceReading ReadServiceState(const std::string &serviceName, const std::function<bool()> &cancelled) {
    TServiceReading reading;
    try {
        TServiceManager manager;
        if (cancelled)
            manager.SetCancel(cancelled);
        reading.state = manager.QueryService(serviceName).State();
    } catch (const TNoServiceFramework &) {
        reading.noFramework = true;
    } catch (...) {
        // Shown as a service that is not there, whose "Create" says why when it fails.
    }
    return reading;
}

// The flag is looked at first, because without a framework the state is empty and would read as
// "Not Exist".
TServiceDisplay ServiceDisplayOf(const TServiceReading &reading) {
    return reading.noFramework ? NoServiceFrameworkDisplay() : ServiceDisplayOf(reading.state);
}

TServiceDisplay NoServiceFrameworkDisplay() {
    return {"No systemd", " service cannot be created: systemd is not running on this machine.", "Create",
            true};
}

// Any action other than "start" and "stop", the empty one included, is worded as a failed
// creation. "stop" with the cause "Access denied" gives " service could not be stopped: Access
// denied."; a cause that ends in a full stop gets no second one.
std::string ServiceFailureSentence(const std::string &accio, const std::string &cause) {
    const std::string why = strutil::Trim(strutil::OneLine(cause));
    const std::string what = accio == "start"  ? " service could not be started"
                             : accio == "stop" ? " service could not be stopped"
                                               : " service could not be created";
    if (why.empty())
        return what + ".";
    return what + ": " + why + (why.back() == '.' ? "" : ".");
}

// Keeps the program's folder and extension and changes the name: for the appName "Sync",
// /opt/x/Settings gives /opt/x/BS2_Sync, and a program ending in .exe gives BS2_Sync.exe.
std::string ServiceExecutablePath(const std::string &programPath, const std::string &appName) {
    if (programPath.empty())
        throw AppError("Cannot tell the path of the running program");
    const fs::path program = Utf8Path(programPath);
    // A relative path would depend on the working directory, and a path that ends in a separator
    // names no program.
    if (!program.is_absolute() || !program.has_filename())
        throw AppError("The path of the running program is not absolute: " + programPath);
    const std::string file = "BS2_" + appName + PathUtf8(program.extension());
    return PathUtf8(program.parent_path() / Utf8Path(file));
}

// The journal belongs in the folder of the service's executable, so the path must be that of the
// service as ServiceExecutablePath() gives it.
void EnsureEmptyJournal(const std::string &serviceExecutablePath) {
    const fs::path folder = Utf8Path(serviceExecutablePath).parent_path();
    journalfile::EnsureEmptyJournal(journalfile::JournalPath(PathUtf8(folder)));
}

TThreadGestioServei::TThreadGestioServei(std::string t_accio, TActivityIndicator *t_ain, QPushButton *t_btn,
                                         TOptions options, QObject *context, std::function<void()> onEnd)
    : accio(std::move(t_accio)), ain(t_ain), btn(t_btn), options_(std::move(options)) {
    // Connected before the start, so the end can never pass unnoticed.
    connect(this, &QThread::finished, context, std::move(onEnd), Qt::QueuedConnection);
    // Comes last, because run() may begin at once and uses the members set above.
    start();
}

// Destroying a QThread that is still running aborts the program, so the destructor asks the work
// to stop and then blocks until run() has returned.
TThreadGestioServei::~TThreadGestioServei() {
    Cancel();
    wait();
}

// Everything thrown by the action is caught here, since an exception that leaves a thread's run()
// ends the whole program.
void TThreadGestioServei::run() {
    const auto closing = [this] { return closing_.load(); };
    action_ = accio;
    try {
        if (action_.empty()) {
            const TServiceReading before = ReadServiceState(options_.serviceName, closing);
            if (before.noFramework)
                throw TNoServiceFramework(kNoSystemd);
            // An unreadable state is empty as well and leads to "create", whose own failure then
            // supplies the reason. States not named here leave the action empty.
            if (!before.state)
                action_ = "create";
            else if (*before.state == TServiceState::ssStopped)
                action_ = "start";
            else if (*before.state == TServiceState::ssRunning)
                action_ = "stop";
        }
        TServiceManager manager;
        if (options_.waitTiming)
            manager.SetWaitTiming(options_.waitTiming->first, options_.waitTiming->second);
        manager.SetCancel(closing);
        if (action_ == "start") {
            manager.QueryService(options_.serviceName).ServiceStart(true);
        } else if (action_ == "stop") {
            manager.QueryService(options_.serviceName).ServiceStop(true);
        } else if (action_.empty()) {
            // A pending state: the button only refreshes the display.
        } else if (action_ == "create") {
            const std::string exe = ServiceExecutablePath(options_.programPath, options_.appName);
            std::error_code ec;
            // With the error_code a path that cannot be examined counts as no regular file, so the
            // message below is given instead of a filesystem exception.
            if (!fs::is_regular_file(Utf8Path(exe), ec))
                throw AppError(PathUtf8(Utf8Path(exe).filename()) + " is not beside the settings program (" +
                               PathUtf8(Utf8Path(exe).parent_path()) + ")");
            manager.CreateService(options_.serviceName, options_.serviceDisplayName, exe,
                                  [this] { return closing_.load(); });
            // Reached only when CreateService has not thrown, and skipped when the thread was told
            // to close in the meantime.
            if (!closing_)
                EnsureEmptyJournal(exe);
        } else {
            throw AppError("Unknown service action: " + action_);
        }
    } catch (const TServiceControlError &e) {
        // Must stand before the std::exception handler, which would otherwise take this error and
        // lose its separate cause.
        lastError_ = ExceptionMessage(e);
        lastCause_ = e.Cause();
    } catch (const std::exception &e) {
        lastError_ = lastCause_ = ExceptionMessage(e);
    } catch (...) {
        lastError_ = lastCause_ = "Unknown error";
    }
    // Read after a failure too, so the display shows the state the service is really in. When
    // closing, reading_ is left as it was.
    if (!closing_)
        reading_ = ReadServiceState(options_.serviceName, closing);
}
