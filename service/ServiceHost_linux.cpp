#include "service/ServiceHost.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/EventLoop.h"
#include "Generics/ExePath.h"
#include "Generics/Parameters.h"
#include "Generics/ServiceManager.h"
#include "Generics/StopFlag.h"
#include "Generics/StrUtils.h"
#include "Generics/SubProcess.h"
#include "Generics/SystemdUnit.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace {

// Waits for SIGTERM / SIGINT on a thread of its own (the signals are blocked everywhere else)
// and turns the first into the process-wide stop flag and a stop request for the service thread.
class SignalWatcher {
public:
    SignalWatcher(TEventLoop &loop, TServiceModule &module) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        thread_ = std::thread([this, &loop, &module] {
            while (!done_.load()) {
                timespec ts{0, 200 * 1000 * 1000};
                int sig = sigtimedwait(&set_, nullptr, &ts);
                if (sig == SIGTERM || sig == SIGINT) {
                    // At once, so that a request in progress gives up instead of holding the
                    // stop back until the cycle ends.
                    RequestProcessStop();
                    loop.Post([&loop, &module] {
                        module.ServiceStop();
                        loop.Stop();
                    });
                    return;
                }
            }
        });
    }
    ~SignalWatcher() {
        done_.store(true);
        thread_.join();
    }

private:
    sigset_t set_{};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

} // namespace

int RunAsService(TServiceModule &module, const ServiceHostOptions &options) {
    TEventLoop loop;
    SignalWatcher watcher(loop, module);
    try {
        module.ServiceExecute(loop, options.app);
    } catch (const std::exception &e) {
        std::cerr << module.Name << ": " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- installation

namespace {

std::string EnvOr(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    return (v && *v) ? v : fallback;
}

// The journal never creates its own file, so the installation lays an empty one down.
void EnsureJournal(const std::string &folder, std::ostream &out) {
    std::string path = folder + "bbdd.db3";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        out << "Created the empty journal " << path << "\n";
    } else if (errno == EEXIST) {
        out << "Journal " << path << " kept\n";
    } else {
        throw AppError("Cannot create the journal " + path + ": " + std::strerror(errno));
    }
}

} // namespace

std::string ExecutableFolder() {
    std::string exe = ExePath();
    auto pos = exe.find_last_of('/');
    return pos == std::string::npos ? std::string("./") : exe.substr(0, pos + 1);
}

int InstallService(TServiceModule &module, std::ostream &out, std::ostream &err) {
    try {
        std::string exe = ExePath();
        if (exe.empty())
            throw AppError("Cannot tell the path of the running executable");
        TServiceManager manager;
        manager.CreateService(module.Name, module.DisplayName, exe);
        out << "Registered the systemd unit " << systemdunit::UnitName(module.Name) << " for " << exe << "\n";
        EnsureJournal(ExecutableFolder(), out);
        module.ServiceAfterInstall();
        out << "Service installed (automatic start; not started). Start it with: systemctl start "
            << systemdunit::UnitName(module.Name) << "\n";
        return 0;
    } catch (const std::exception &e) {
        err << "BS2_VORLAN --install: " << e.what() << std::endl;
        return 1;
    }
}

int UninstallService(TServiceModule &module, std::ostream &out, std::ostream &err) {
    try {
        const std::string systemctl = EnvOr("BS2_VORLAN_SYSTEMCTL", "systemctl");
        const std::string unit = systemdunit::UnitName(module.Name);
        std::filesystem::path unitFile =
            std::filesystem::path(EnvOr("BS2_VORLAN_UNIT_DIR", "/etc/systemd/system")) / unit;
        auto disable = subprocess::Run(systemctl, {"disable", "--no-ask-password", unit});
        if (disable.exitCode != 0)
            out << "systemctl disable " << unit << ": " << strutil::OneLine(disable.err) << "\n";
        std::error_code ec;
        bool removed = std::filesystem::remove(unitFile, ec);
        if (ec)
            throw AppError("Cannot remove " + unitFile.string() + ": " + ec.message());
        auto reload = subprocess::Run(systemctl, {"daemon-reload"});
        if (reload.exitCode != 0)
            throw AppError("systemctl daemon-reload failed: " + strutil::OneLine(reload.err));
        TAPIRegistry reg(AppServiceName, true);
        reg.DeleteValue("ImagePath");
        reg.DeleteValue("Description");
        out << (removed ? "Removed the systemd unit " : "No systemd unit to remove: ") << unitFile.string()
            << "\n";
        return 0;
    } catch (const std::exception &e) {
        err << "BS2_VORLAN --uninstall: " << e.what() << std::endl;
        return 1;
    }
}
