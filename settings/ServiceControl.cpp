#include "settings/ServiceControl.h"

#include "Generics/AppError.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Paths travel as UTF-8 text; std::filesystem needs to be told so on Windows.
fs::path PathFromUtf8(const std::string &text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string Utf8(const fs::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace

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
    return {"Not Exist", " service not created.", "Create", true};
}

std::string ServiceExecutablePath(const std::string &programPath, const std::string &appName) {
    if (programPath.empty())
        throw AppError("Cannot tell the path of the running program");
    const fs::path program = PathFromUtf8(programPath);
    if (!program.is_absolute() || !program.has_filename())
        throw AppError("The path of the running program is not absolute: " + programPath);
    const std::string file = "BS2_" + appName + Utf8(program.extension());
    return Utf8(program.parent_path() / PathFromUtf8(file));
}

void EnsureEmptyJournal(const std::string &serviceExecutablePath) {
    const fs::path file = PathFromUtf8(serviceExecutablePath).parent_path() / "bbdd.db3";
    std::error_code ec;
    // Anything already there is kept, a link included, so nothing is written through one.
    const fs::file_status status = fs::symlink_status(file, ec);
    if (status.type() != fs::file_type::not_found) {
        if (ec)
            throw AppError("Cannot create the journal " + Utf8(file) + ": " + ec.message());
        return;
    }
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        if (!out)
            throw AppError("Cannot create the journal " + Utf8(file));
    }
    // It will hold employee data: for the service's account alone.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
}

TThreadGestioServei::TThreadGestioServei(std::string t_accio, TActivityIndicator *t_ain, QPushButton *t_btn,
                                         TOptions options, QObject *context, std::function<void()> onEnd)
    : accio(std::move(t_accio)), ain(t_ain), btn(t_btn), options_(std::move(options)) {
    // Connected before the start, so the end can never pass unnoticed.
    connect(this, &QThread::finished, context, std::move(onEnd), Qt::QueuedConnection);
    start();
}

TThreadGestioServei::~TThreadGestioServei() {
    Cancel();
    wait();
}

void TThreadGestioServei::run() {
    try {
        TServiceManager manager;
        if (options_.waitTiming)
            manager.SetWaitTiming(options_.waitTiming->first, options_.waitTiming->second);
        manager.SetCancel([this] { return closing_.load(); });
        manager.SetActive(true);
        if (accio == "start") {
            manager.GetServiceByName(options_.serviceName).ServiceStart(true);
        } else if (accio == "stop") {
            manager.GetServiceByName(options_.serviceName).ServiceStop(true);
        } else if (accio == "create") {
            const std::string exe = ServiceExecutablePath(options_.programPath, options_.appName);
            manager.CreateService(options_.serviceName, options_.serviceDisplayName, exe,
                                  [this] { return closing_.load(); });
            if (!closing_)
                EnsureEmptyJournal(exe);
        } else {
            throw AppError("Unknown service action: " + accio);
        }
    } catch (const std::exception &e) {
        lastError_ = ExceptionMessage(e);
    } catch (...) {
        lastError_ = "Unknown error";
    }
}
