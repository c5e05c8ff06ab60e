// Service control through systemd: a service exists when systemd knows the unit
// "<name>.service". Everything goes through systemctl with an argument vector (never a shell);
// the program and the unit directory can be overridden in a build made for tests
// (BS2_VORLAN_SYSTEMCTL, BS2_VORLAN_UNIT_DIR).

#include "Generics/ServiceManager.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/StrUtils.h"
#include "Generics/SubProcess.h"
#include "Generics/SystemdUnit.h"
#include "Generics/TestHooks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

struct TServiceManager::Connection {
    std::string systemctl;
};

namespace {

// systemctl answers at once or after its own D-Bus time-out; this only bounds a stuck one.
constexpr std::chrono::milliseconds kSystemctlTimeout{60000};
constexpr const char *kShowProperties = "Id,Description,LoadState,ActiveState,SubState";

std::string SystemctlProgram() {
    return testhooks::Get(testhooks::kSystemctl).value_or("systemctl");
}
fs::path UnitDirectory() {
    return testhooks::Get(testhooks::kUnitDir).value_or("/etc/systemd/system");
}

std::string ErrorText(int code) {
    return std::error_code(code, std::generic_category()).message();
}

subprocess::TRunResult Systemctl(const std::string &program, const std::vector<std::string> &args,
                                 const std::function<bool()> &cancel = {}) {
    subprocess::TRunOptions options;
    options.timeout = kSystemctlTimeout;
    options.cancel = cancel;
    auto r = subprocess::Run(program, args, options);
    if (r.timedOut)
        throw AppError("systemctl " + args.front() + " did not answer in time");
    return r;
}

void CheckExit(const subprocess::TRunResult &r, const std::string &verb) {
    if (r.cancelled || r.exitCode == 0)
        return;
    std::string text = strutil::Trim(r.err.empty() ? r.out : r.err);
    if (text.empty())
        throw AppError("systemctl " + verb + " failed with exit code " + std::to_string(r.exitCode));
    throw AppError(strutil::OneLine(text));
}

std::string ModeText(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

std::string FailureText(const subprocess::TRunResult &r, const std::string &verb) {
    std::string text = strutil::Trim(r.err.empty() ? r.out : r.err);
    if (text.empty())
        return "systemctl " + verb + " ended with exit code " + std::to_string(r.exitCode);
    return strutil::OneLine(text);
}

std::string ReadSmallFile(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// systemctl itself says "offline" when systemd is not the running init system (a container, a
// chroot); a machine without systemctl has no systemd either.
void CheckSystemdRunning(const std::string &program) {
    subprocess::TRunResult r;
    try {
        r = Systemctl(program, {"is-system-running"});
    } catch (const std::exception &e) {
        throw TNoServiceFramework(std::string(kNoSystemd) + " (" + e.what() + ")");
    }
    if (strutil::Trim(r.out) == "offline")
        throw TNoServiceFramework(kNoSystemd);
}

struct ShownUnit {
    std::string id, description, loadState, activeState;
};

// "systemctl show" prints one block of Name=value lines per unit, blocks apart by an empty line,
// properties in systemd's own order.
std::vector<ShownUnit> ParseShow(const std::string &text) {
    std::vector<ShownUnit> units;
    bool open = false;
    for (const auto &raw : strutil::Split(text, '\n')) {
        std::string line = raw;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty()) {
            open = false;
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        if (!open) {
            units.emplace_back();
            open = true;
        }
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        auto &u = units.back();
        if (key == "Id")
            u.id = value;
        else if (key == "Description")
            u.description = value;
        else if (key == "LoadState")
            u.loadState = value;
        else if (key == "ActiveState")
            u.activeState = value;
    }
    return units;
}

std::string ServiceNameOfUnit(const std::string &unit) {
    const std::string suffix = ".service";
    return strutil::EndsWith(unit, suffix) ? unit.substr(0, unit.size() - suffix.size()) : unit;
}

TServiceStatus QueryStatus(const std::string &program, const std::string &serviceName) {
    auto r =
        Systemctl(program, {"show", "-p", kShowProperties, "--no-pager", systemdunit::UnitName(serviceName)});
    CheckExit(r, "show");
    auto shown = ParseShow(r.out);
    auto unit = shown.empty()
                    ? systemdunit::TUnitStatus{}
                    : systemdunit::StatusFromUnitState(shown.front().loadState, shown.front().activeState);
    if (!unit.exists)
        throw AppError("Service not found");
    return unit.status;
}

// A unit that runs as root must not run a file that anyone but root can replace: the file and
// every folder above it must belong to root (or to the user installing, who can only install
// where it may write) and must not be writable by its group or by other users. A sticky folder
// such as /tmp is accepted above, since nobody else can rename or remove what root keeps in it,
// but not as the executable's own folder: that is the service's data folder, where another user
// could make logs/ or audit/ before the service does.
void CheckExecutable(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw AppError("The service executable '" + strutil::OneLine(path) + "' does not exist");
    const uid_t installer = ::geteuid();
    auto trusted = [installer](const struct stat &s) { return s.st_uid == 0 || s.st_uid == installer; };
    if (!trusted(st))
        throw AppError("The service executable '" + path + "' is not owned by root");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        throw AppError("The service executable '" + path + "' can be changed by other users (mode " +
                       ModeText(st.st_mode) + ")");
    for (fs::path dir = fs::path(path).parent_path();; dir = dir.parent_path()) {
        struct stat ds {};
        if (::stat(dir.c_str(), &ds) != 0)
            throw AppError("Cannot check the folder '" + dir.string() + "': " + ErrorText(errno));
        const bool sticky = (ds.st_mode & S_ISVTX) != 0;
        if (!trusted(ds))
            throw AppError("The service executable '" + path + "' lies in the folder '" + dir.string() +
                           "', which is not owned by root");
        const bool dataFolder = dir == fs::path(path).parent_path();
        if ((ds.st_mode & (S_IWGRP | S_IWOTH)) && !(sticky && ds.st_uid == 0 && !dataFolder))
            throw AppError("The service executable '" + path + "' lies in the folder '" + dir.string() +
                           "', which other users can change (mode " + ModeText(ds.st_mode) + ")");
        if (dir == dir.root_path() || dir.empty())
            break;
    }
}

// The file systemd loads the unit from; empty when it knows none.
std::string FragmentPath(const std::string &program, const std::string &unit) {
    auto r = Systemctl(program, {"show", "-p", "FragmentPath", "--no-pager", unit});
    CheckExit(r, "show");
    for (const auto &line : strutil::Split(r.out, '\n'))
        if (strutil::StartsWith(line, "FragmentPath="))
            return strutil::Trim(line.substr(std::string("FragmentPath=").size()));
    return {};
}

// Written beside its final name and renamed, so systemd never reads half a unit.
void WriteUnitFile(const fs::path &file, const std::string &text) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::string tmpl = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        throw AppError("Cannot write " + file.string() + ": " + ErrorText(errno));
    bool ok = ::fchmod(fd, 0644) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    if (ok && ::rename(tmpl.c_str(), file.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmpl.c_str());
        throw AppError("Cannot write " + file.string() + ": " + ErrorText(err));
    }
}

} // namespace

TServiceManager::TServiceManager() = default;

TServiceManager::~TServiceManager() { // NOLINT(bugprone-exception-escape): deactivating only frees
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
        CheckSystemdRunning(FManager->systemctl);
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
    FManager = std::make_unique<Connection>();
    FManager->systemctl = SystemctlProgram();
}

TServiceInfo &TServiceManager::QueryService(const std::string &Name) {
    systemdunit::CheckServiceName(Name);
    Connect();
    const std::string &program = FManager->systemctl;
    const std::function<bool()> cancel = [this] { return Cancelled(); };
    auto show = [&](const std::string &unit) {
        subprocess::TRunResult r;
        try {
            r = Systemctl(program, {"show", "-p", kShowProperties, "--no-pager", unit}, cancel);
        } catch (const std::exception &) {
            CheckSystemdRunning(program); // a systemctl that cannot run at all: no systemd either
            throw;
        }
        if (r.cancelled)
            throw AppError(kWaitCancelled);
        if (r.exitCode != 0) {
            // systemctl cannot ask anything where systemd does not run: that is said as such.
            CheckSystemdRunning(program);
            CheckExit(r, "show");
        }
        const auto shown = ParseShow(r.out);
        return shown.empty() ? ShownUnit{} : shown.front();
    };
    ShownUnit unit = show(systemdunit::UnitName(Name));
    if (!systemdunit::StatusFromUnitState(unit.loadState, unit.activeState).exists) {
        // Unit names are case-sensitive, service names are not: a unit differing only in case is
        // found in the list of unit files (its names only, no state of every unit).
        auto listed =
            Systemctl(program, {"list-unit-files", "--type=service", "--no-legend", "--no-pager"}, cancel);
        if (listed.cancelled)
            throw AppError(kWaitCancelled);
        const std::string wanted = systemdunit::UnitName(Name);
        std::string other;
        for (const auto &line : strutil::Split(listed.out, '\n')) {
            const std::string candidate = strutil::Trim(line.substr(0, line.find_first_of(" \t")));
            if (candidate != wanted && strutil::EqualsIgnoreCaseAscii(candidate, wanted)) {
                other = candidate;
                break;
            }
        }
        if (other.empty())
            throw AppError("Service not found");
        unit = show(other);
    }
    const auto status = systemdunit::StatusFromUnitState(unit.loadState, unit.activeState);
    if (!status.exists || unit.id.empty())
        throw AppError("Service not found");
    return KeepService(ServiceNameOfUnit(unit.id), unit.description, status.status);
}

void TServiceManager::RebuildServicesList() {
    FServices.clear();
    const std::string &program = FManager->systemctl;
    auto listed = Systemctl(program, {"list-unit-files", "--type=service", "--no-legend", "--no-pager"});
    // An empty listing may end with a non-zero code; only a complaint is a failure.
    if (!(strutil::Trim(listed.out).empty() && strutil::Trim(listed.err).empty()))
        CheckExit(listed, "list-unit-files");

    std::vector<std::string> args = {"show", "-p", kShowProperties, "--no-pager"};
    std::set<std::string> seen;
    for (const auto &line : strutil::Split(listed.out, '\n')) {
        std::string unit = strutil::Trim(line.substr(0, line.find_first_of(" \t")));
        // Templates have no state of their own; a leading "-" would read as an option.
        if (!strutil::EndsWith(unit, ".service") || strutil::EndsWith(unit, "@.service") ||
            unit.front() == '-')
            continue;
        if (seen.insert(unit).second)
            args.push_back(unit);
    }
    if (seen.empty())
        return;

    auto shown = Systemctl(program, args);
    CheckExit(shown, "show");
    std::set<std::string> ids;
    for (const auto &u : ParseShow(shown.out)) {
        auto unit = systemdunit::StatusFromUnitState(u.loadState, u.activeState);
        // Aliases show the unit they stand for: list each unit once.
        if (!unit.exists || u.id.empty() || !ids.insert(u.id).second)
            continue;
        int index = static_cast<int>(FServices.size());
        FServices.push_back(std::make_unique<TServiceInfo>(*this, index, ServiceNameOfUnit(u.id),
                                                           u.description, unit.status));
    }
}

void TServiceInfo::ServiceStart(bool Wait) {
    if (!FServiceManager.FManager)
        throw AppError("The service manager is not active");
    systemdunit::CheckServiceName(FServiceName);
    // The start job is queued and followed by polling, as the service control manager does.
    CheckExit(Systemctl(FServiceManager.FManager->systemctl,
                        {"start", "--no-block", "--no-ask-password", systemdunit::UnitName(FServiceName)}),
              "start");
    if (Wait)
        WaitForState(TServiceState::ssRunning);
}

void TServiceInfo::ServiceStop(bool Wait) {
    if (!FServiceManager.FManager)
        throw AppError("The service manager is not active");
    systemdunit::CheckServiceName(FServiceName);
    if (!Accepts().Contains(TServiceAccept::saStop))
        throw AppError("Service cannot be Stopped");
    CheckExit(Systemctl(FServiceManager.FManager->systemctl,
                        {"stop", "--no-block", "--no-ask-password", systemdunit::UnitName(FServiceName)}),
              "stop");
    if (Wait)
        WaitForState(TServiceState::ssStopped);
}

// systemd has no check points: poll until the state is reached or the limit has passed.
void TServiceInfo::WaitForState(TServiceState wanted) {
    const std::string &program = FServiceManager.FManager->systemctl;
    const auto wantedValue = static_cast<uint32_t>(wanted);
    const auto deadline = std::chrono::steady_clock::now() + FServiceManager.WaitLimit();
    FServiceStatus = QueryStatus(program, FServiceName);
    while (FServiceStatus.dwCurrentState != wantedValue) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw AppError("Service did not react within timeframe given");
        if (FServiceManager.Cancelled())
            throw AppError(kWaitCancelled);
        std::this_thread::sleep_for(FServiceManager.PollInterval());
        FServiceStatus = QueryStatus(program, FServiceName);
    }
}

void TServiceManager::CreateService(const std::string &service_name, const std::string &service_display_name,
                                    const std::string &path_and_file, const std::function<bool()> &closing) {
    try {
        systemdunit::CheckServiceName(service_name);
        std::string text = systemdunit::UnitFileText(service_display_name, path_and_file);
        CheckExecutable(path_and_file);
        const std::string program = SystemctlProgram();
        // Said before anything is written, so a machine without systemd keeps nothing of it.
        CheckSystemdRunning(program);
        const std::string unit = systemdunit::UnitName(service_name);
        const fs::path file = UnitDirectory() / unit;
        // A package's unit lives in systemd's own folders: one written here would shadow it and
        // outlive the package's purge.
        if (const std::string fragment = FragmentPath(program, unit);
            !fragment.empty() && fs::path(fragment).parent_path() != UnitDirectory())
            throw AppError("The service is installed already: its package laid down the unit " + fragment +
                           ", which a unit written in " + UnitDirectory().string() +
                           " would shadow. Enable it with \"systemctl enable " + unit + "\" instead");
        std::error_code ec;
        const bool existed = fs::exists(fs::symlink_status(file, ec));
        const std::string previous = existed ? ReadSmallFile(file) : std::string();
        WriteUnitFile(file, text);
        // A registration that systemd did not take leaves the unit folder as it found it.
        auto undo = [&] {
            if (existed)
                WriteUnitFile(file, previous);
            else
                fs::remove(file, ec);
        };

        auto reloaded = Systemctl(program, {"daemon-reload", "--no-ask-password"}, closing);
        if (!reloaded.cancelled && reloaded.exitCode != 0) {
            undo();
            throw AppError("systemctl daemon-reload failed: " + FailureText(reloaded, "daemon-reload"));
        }
        if (reloaded.cancelled)
            return;
        auto enabled = Systemctl(program, {"enable", "--no-ask-password", unit}, closing);
        if (!enabled.cancelled && enabled.exitCode != 0) {
            undo();
            Systemctl(program, {"daemon-reload", "--no-ask-password"});
            throw AppError("systemctl enable failed: " + FailureText(enabled, "enable"));
        }
        if (enabled.cancelled)
            return;
        TAPIRegistry::SetString(service_name, catalogue::ImagePath,
                                systemdunit::ImagePathValue(path_and_file));
    } catch (const TNoServiceFramework &e) {
        throw TNoServiceFramework(kCreateServiceFailed, ExceptionMessage(e));
    } catch (const std::exception &e) {
        throw TServiceControlError(kCreateServiceFailed, ExceptionMessage(e));
    }
}

bool TServiceManager::DeleteService(const std::string &service_name) {
    systemdunit::CheckServiceName(service_name);
    const std::string program = SystemctlProgram();
    CheckSystemdRunning(program);
    const std::string unit = systemdunit::UnitName(service_name);
    const fs::path file = UnitDirectory() / unit;

    // Stopped first: disabling alone would leave it running until the next boot.
    bool known = true;
    TServiceStatus status;
    try {
        status = QueryStatus(program, service_name);
    } catch (const TNoServiceFramework &) {
        throw;
    } catch (const AppError &) {
        known = false;
    }
    if (known && status.dwCurrentState != static_cast<uint32_t>(TServiceState::ssStopped)) {
        CheckExit(Systemctl(program, {"stop", "--no-block", "--no-ask-password", unit}), "stop");
        const auto deadline = std::chrono::steady_clock::now() + WaitLimit();
        while ((status = QueryStatus(program, service_name)).dwCurrentState !=
               static_cast<uint32_t>(TServiceState::ssStopped)) {
            if (std::chrono::steady_clock::now() >= deadline)
                throw AppError("Service did not react within timeframe given");
            std::this_thread::sleep_for(PollInterval());
        }
    }
    if (known) {
        auto disabled = Systemctl(program, {"disable", "--no-ask-password", unit});
        if (disabled.exitCode != 0)
            throw AppError("systemctl disable failed: " + FailureText(disabled, "disable"));
    }
    std::error_code ec;
    const bool removed = fs::remove(file, ec);
    if (ec)
        throw AppError("Cannot remove " + file.string() + ": " + ec.message());
    auto reloaded = Systemctl(program, {"daemon-reload", "--no-ask-password"});
    if (reloaded.exitCode != 0)
        throw AppError("systemctl daemon-reload failed: " + FailureText(reloaded, "daemon-reload"));
    TAPIRegistry reg(service_name, true);
    reg.DeleteValue(catalogue::ImagePath);
    reg.DeleteValue(catalogue::Description);
    return removed || known;
}
