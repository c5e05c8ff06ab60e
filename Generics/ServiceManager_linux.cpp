// Service control through systemd: a service exists when systemd knows the unit
// "<name>.service". Everything goes through systemctl with an argument vector (never a shell);
// the program and the unit directory can be overridden for tests (BS2_VORLAN_SYSTEMCTL,
// BS2_VORLAN_UNIT_DIR).

#include "Generics/ServiceManager.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/StrUtils.h"
#include "Generics/SubProcess.h"
#include "Generics/SystemdUnit.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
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

std::string EnvOr(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

std::string SystemctlProgram() {
    return EnvOr("BS2_VORLAN_SYSTEMCTL", "systemctl");
}
fs::path UnitDirectory() {
    return EnvOr("BS2_VORLAN_UNIT_DIR", "/etc/systemd/system");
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

// A unit that runs as root must not run a file that other users can replace: neither the file
// nor a folder above it may be writable by everyone (a sticky folder such as /tmp excepted).
void CheckExecutable(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw AppError("The service executable '" + strutil::OneLine(path) + "' does not exist");
    if (st.st_mode & S_IWOTH)
        throw AppError("The service executable '" + path + "' can be changed by every user");
    for (fs::path dir = fs::path(path).parent_path();; dir = dir.parent_path()) {
        struct stat ds {};
        if (::stat(dir.c_str(), &ds) == 0 && (ds.st_mode & S_IWOTH) && !(ds.st_mode & S_ISVTX))
            throw AppError("The service executable '" + path + "' lies in the folder '" + dir.string() +
                           "', which every user can change");
        if (dir == dir.root_path() || dir.empty())
            break;
    }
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
    FManager = std::make_unique<Connection>();
    FManager->systemctl = SystemctlProgram();
    try {
        RebuildServicesList();
    } catch (...) {
        FServices.clear();
        FManager.reset();
        throw;
    }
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
        const std::string unit = systemdunit::UnitName(service_name);
        WriteUnitFile(UnitDirectory() / unit, text);

        const std::string program = SystemctlProgram();
        auto reloaded = Systemctl(program, {"daemon-reload", "--no-ask-password"}, closing);
        CheckExit(reloaded, "daemon-reload");
        if (reloaded.cancelled)
            return;
        auto enabled = Systemctl(program, {"enable", "--no-ask-password", unit}, closing);
        CheckExit(enabled, "enable");
        if (enabled.cancelled)
            return;
        TAPIRegistry::SetString(service_name, "ImagePath", systemdunit::ImagePathValue(path_and_file));
    } catch (const std::exception &e) {
        throw AppError("ERROR Creating Service !\r\n" + ExceptionMessage(e));
    }
}
