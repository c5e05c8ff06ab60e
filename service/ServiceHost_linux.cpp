#include "service/ServiceHost.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/EventLoop.h"
#include "Generics/ExePath.h"
#include "Generics/JournalFile.h"
#include "Generics/Parameters.h"
#include "Generics/ServiceManager.h"
#include "Generics/SettingsCatalogue.h"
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
#include <sys/prctl.h>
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
                timespec ts{0, 200L * 1000 * 1000};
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

void HardenProcess() {
    // No core dump and no ptrace by other processes of the same user: the process holds the
    // three secrets in the clear.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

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
        const std::string journal = journalfile::JournalPath(ExecutableFolder());
        out << (journalfile::EnsureEmptyJournal(journal) ? "Created the empty journal " : "Journal kept: ")
            << journal << "\n";
        module.ServiceAfterInstall();
        out << "Service installed (automatic start; not started). Start it with: systemctl start "
            << systemdunit::UnitName(module.Name) << "\n";
        return 0;
    } catch (const std::exception &e) {
        err << "BS2_VORLAN --install: " << strutil::ReplaceAll(e.what(), "\r\n", " ") << std::endl;
        return 1;
    }
}

int UninstallService(TServiceModule &module, std::ostream &out, std::ostream &err) {
    try {
        TServiceManager manager;
        const bool removed = manager.DeleteService(module.Name);
        out << (removed ? "Stopped, disabled and removed the systemd unit " : "No systemd unit to remove: ")
            << systemdunit::UnitName(module.Name) << "\n";
        return 0;
    } catch (const std::exception &e) {
        err << "BS2_VORLAN --uninstall: " << e.what() << std::endl;
        return 1;
    }
}
