#include "service/ServiceFixture.h"

#include "Generics/APIRegistry.h"
#include "Generics/Crypt.h"
#include "Generics/Parameters.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace servicetest {

namespace fs = std::filesystem;

ServiceEnvironment::ServiceEnvironment() {
    InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", "", TProgramKind::Service);
    bs2 = std::make_unique<bs2sim::Bs2Sim>();
    bs2->Start();
    vorlan = std::make_unique<vorlansim::VorlanSim>();
    vorlan->Start();
    vorlan->SetEmployees(vorlansim::GenerateEmployees(6, 2, 7));
    testsupport::WriteFileText(folder_.path() / "bbdd.db3", "");
}

ServiceEnvironment::~ServiceEnvironment() {
    vorlan->Stop();
    bs2->Stop();
}

void ServiceEnvironment::WriteSettings() {
    const auto &c = vorlan->config().credentials;
    const std::string key = PwdSecurityString();
    TAPIRegistry reg(AppConfFolder, true);
    reg.WriteString("E_api_url", vorlan->apiUrl());
    reg.WriteString("E_api_suburl_employees", "/access-control/employees");
    reg.WriteString("E_api_suburl_recalculate_dni", "/access-control/employees-accomplishment-states");
    reg.WriteString("E_api_version", c.apiVersion);
    reg.WriteString("E_Ocp_Apim_Subscription_Key", TCrypt::EncodePWDEx(c.subscriptionKey, key, 0, 5));
    reg.WriteString("E_TenantId", c.tenantId);
    reg.WriteString("E_userId", c.userId);
    reg.WriteString("E_userPassword", TCrypt::EncodePWDEx(c.userPassword, key, 0, 5));
    reg.WriteString("E_uniqueID", c.uniqueID);
    reg.WriteString("E_user_group", "Externos");
    reg.WriteString("bs2-api-url", bs2->BaseUrl());
    reg.WriteString("bs2-userid", "admin");
    reg.WriteString("bs2-password", TCrypt::EncodePWDEx("admin", key, 0, 5));
    reg.WriteInteger("refresh-users-timer-periodically-start-time", 0);
    reg.WriteInteger("refresh-users-timer-periodically-repetitions", 240);
    reg.WriteString("refresh-users-timer-periodically-descripcio", "Refresh users");
    // The share limit of the deletion brake would hold the one deletion of these six employees;
    // the brake has tests of its own.
    reg.WriteInteger("delete-brake-percent", 0);
    TAPIRegistry svc(AppServiceName, true);
    svc.WriteString("ImagePath", "\"" + (folder_.path() / "BS2_VORLAN").string() + "\"");
}

std::string ServiceEnvironment::LogText() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(folder_.path() / "logs", ec))
        if (e.path().filename().string().rfind("log_", 0) == 0)
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto &f : files)
        text += testsupport::ReadFileText(f);
    return text;
}

fs::path ServiceProgram() {
    return testsupport::BinaryDir() / "service" / "BS2_VORLAN";
}

ServiceProcess::ServiceProcess(const std::vector<std::string> &args,
                               const std::map<std::string, std::string> &env, const std::string &stdinText) {
    testsupport::WriteFileText(io_.path() / "in", stdinText);
    std::map<std::string, std::string> all;
    for (char **e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos)
            all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto &[k, v] : env)
        all[k] = v;
    std::vector<std::string> envStrings;
    for (const auto &[k, v] : all)
        envStrings.push_back(k + "=" + v);
    std::vector<char *> envp;
    for (auto &s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string program = ServiceProgram().string();
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : argStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (io_.path() / "in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (io_.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, (io_.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

void ServiceProcess::Signal(int sig) {
    if (pid_ > 0 && status_ < 0)
        ::kill(pid_, sig);
}

int ServiceProcess::Wait(std::chrono::milliseconds timeout) {
    if (status_ >= 0)
        return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
            status_ = 255;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string ServiceProcess::Output() const {
    return testsupport::ReadFileText(io_.path() / "out");
}
std::string ServiceProcess::Errors() const {
    return testsupport::ReadFileText(io_.path() / "err");
}

} // namespace servicetest
