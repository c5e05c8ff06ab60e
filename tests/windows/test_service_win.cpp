// A service's life through the real service control manager: created with "sc.exe" from a folder
// whose name holds blanks and letters beyond ASCII, found by a name in another case, started and
// stopped with waiting, and the service's own traces (description, start and stop lines in the log
// beside it); what the program's own --install adds (recovery actions, the event-log source and its
// message file, the data folder's DACL) and what --uninstall takes away, stopping the service first.

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/Parameters.h"
#include "Generics/ServiceManager.h"
#include "Generics/SubProcess.h"
#include "Generics/WinApi.h"
// windows.h maps CreateService to CreateServiceW; the manager's method keeps its own name.
#undef CreateService

#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Wine starts its first service slowly; a real machine needs a fraction of this.
constexpr auto kServiceTraceWait = 60s;

std::string ServiceProgram() {
    return (testsupport::BinaryDir() / "bin" / "bs2v_test_service.exe").string();
}

// Goes through the wide form, because path::string() would convert to the system's narrow code
// page on Windows.
std::string Utf8(const fs::path &p) {
    return winapi::Narrow(p.wstring());
}

// unique_ptr does not call its deleter for a null handle, so a failed open needs no special
// handling.
struct ScCloser {
    void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScCloser>;

// The two null arguments mean this machine and its active service database. Full access normally
// needs administrator rights; without them the tests stop here with the system's error text.
ScHandle OpenManager() {
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm)
        throw std::runtime_error("cannot open the service control manager: " +
                                 winapi::ErrorText(::GetLastError()));
    return scm;
}

// Any failure to open counts as absent, whatever its reason.
bool ServiceExists(const std::string &name) {
    ScHandle scm = OpenManager();
    ScHandle svc(::OpenServiceW(scm.get(), winapi::Widen(name).c_str(), SERVICE_QUERY_STATUS));
    return svc != nullptr;
}

// Stops and deletes the service if it exists (left over by an earlier run), and waits until the
// service control manager has forgotten it.
void RemoveService(const std::string &name) {
    {
        // The inner block closes both handles before the wait below. Windows drops a deleted
        // service only after its last handle is closed, so holding one here would make that wait
        // run out.
        ScHandle scm = OpenManager();
        ScHandle svc(::OpenServiceW(scm.get(), winapi::Widen(name).c_str(), SERVICE_ALL_ACCESS));
        if (!svc)
            return;
        SERVICE_STATUS status{};
        // The stop request fails for a service that is not running, which then goes straight to
        // its deletion.
        if (::ControlService(svc.get(), SERVICE_CONTROL_STOP, &status)) {
            // The result is not looked at: whether the service is really gone is decided by the
            // last wait, which throws if it is not.
            testsupport::WaitUntil(
                [&] {
                    return ::QueryServiceStatus(svc.get(), &status) &&
                           status.dwCurrentState == SERVICE_STOPPED;
                },
                kServiceTraceWait);
        }
        ::DeleteService(svc.get());
    }
    if (!testsupport::WaitUntil([&] { return !ServiceExists(name); }, kServiceTraceWait))
        throw std::runtime_error("the service " + name + " could not be removed");
}

struct ServiceConfig {
    DWORD serviceType = 0;
    DWORD startType = 0;
    std::string binaryPath;
    std::string displayName;
};

ServiceConfig QueryConfig(const std::string &name) {
    ScHandle scm = OpenManager();
    ScHandle svc(::OpenServiceW(scm.get(), winapi::Widen(name).c_str(), SERVICE_QUERY_CONFIG));
    if (!svc)
        throw std::runtime_error("no service " + name);
    // This call has no buffer and is expected to fail; it only fills in the size needed.
    DWORD needed = 0;
    ::QueryServiceConfigW(svc.get(), nullptr, 0, &needed);
    // Made of whole structures to get their alignment, though the texts lie behind the first one
    // in the same memory. With 64-byte structures and 300 bytes needed, 300 / 64 + 1 = 5 elements
    // give 320 bytes. The added one also means that buf[0] always exists.
    std::vector<QUERY_SERVICE_CONFIGW> buf(needed / sizeof(QUERY_SERVICE_CONFIGW) + 1);
    if (!::QueryServiceConfigW(svc.get(), buf.data(), static_cast<DWORD>(buf.size() * sizeof(buf[0])),
                               &needed))
        throw std::runtime_error("cannot read the configuration of " + name);
    ServiceConfig c;
    c.serviceType = buf[0].dwServiceType;
    c.startType = buf[0].dwStartType;
    // The texts are pointers into buf, so they are copied into strings before it goes away.
    c.binaryPath = winapi::Narrow(buf[0].lpBinaryPathName);
    c.displayName = winapi::Narrow(buf[0].lpDisplayName);
    return c;
}

// Everything the service has logged so far, all days together.
std::string LogsOf(const fs::path &serviceFolder) {
    std::string all;
    std::error_code ec;
    // With the error code a missing logs folder gives an empty loop and not an exception, so this
    // can be polled before the service has written anything.
    for (const auto &e : fs::directory_iterator(serviceFolder / "logs", ec))
        if (e.path().filename().wstring().rfind(L"log_", 0) == 0)
            all += testsupport::ReadFileText(e.path());
    return all;
}

// The recovery actions as the service control manager holds them: (type, delay) each, and the
// reset period; nullopt where the manager keeps none (Wine's).
struct Recovery {
    std::vector<std::pair<SC_ACTION_TYPE, DWORD>> actions;
    DWORD resetPeriod = 0;
};
std::optional<Recovery> QueryRecovery(const std::string &name) {
    ScHandle scm = OpenManager();
    ScHandle svc(::OpenServiceW(scm.get(), winapi::Widen(name).c_str(), SERVICE_QUERY_CONFIG));
    DWORD needed = 0;
    ::QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
    std::vector<BYTE> buf(needed + sizeof(SERVICE_FAILURE_ACTIONSW));
    if (!::QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(),
                                static_cast<DWORD>(buf.size()), &needed))
        return std::nullopt;
    const auto *fa = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW *>(buf.data());
    Recovery r;
    r.resetPeriod = fa->dwResetPeriod;
    for (DWORD i = 0; i < fa->cActions; ++i)
        r.actions.emplace_back(fa->lpsaActions[i].Type, fa->lpsaActions[i].Delay);
    return r;
}

// The event-log source's message file, empty when the source is not registered.
std::string EventSourceFile() {
    wchar_t buf[MAX_PATH * 2];
    DWORD size = sizeof buf;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE,
                       L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\BS2_VORLAN",
                       L"EventMessageFile", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buf,
                       &size) != ERROR_SUCCESS)
        return {};
    return winapi::Narrow(buf, std::wcslen(buf));
}

class ServiceLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", "", TProgramKind::Settings);
        RemoveService(AppServiceName);
        // Where an administrator might unpack the programs: a folder whose name holds blanks and
        // letters beyond ASCII.
        folder_ = dir_.path() / "Program Files" / fs::path(u8"Año é BS2");
        fs::create_directories(folder_);
        exe_ = folder_ / "BS2_VORLAN.exe";
        fs::copy_file(fs::path(winapi::Widen(ServiceProgram())), exe_);
    }
    void TearDown() override { RemoveService(AppServiceName); }

    testsupport::TempDir dir_;
    fs::path folder_;
    fs::path exe_;
};

TEST_F(ServiceLifecycle, CreatedStartedAndStoppedThroughTheServiceControlManager) {
    {
        TServiceManager manager;
        manager.SetActive(true);
        EXPECT_TRUE(manager.Active());
        EXPECT_GT(manager.ServiceCount(), 0) << "the services of the system itself are listed";
        try {
            manager.GetServiceByName(AppServiceName);
            FAIL() << "the service exists before its creation";
        } catch (const AppError &e) {
            EXPECT_STREQ(e.what(), "Service not found");
        }
        manager.CreateService(AppServiceName, AppServiceDisplayName, Utf8(exe_));
    }
    {
        // Asked for alone, without a list of every service, and by its name ignoring case.
        TServiceManager manager;
        TServiceInfo &service = manager.QueryService("bs2_vorlan_SERVICE");
        EXPECT_EQ(service.State(), TServiceState::ssStopped);
        EXPECT_EQ(service.DisplayName(), "DRAVEK-BS2 - VORLAN Access To Biostar 2");
        EXPECT_EQ(manager.ServiceCount(), 1);
        try {
            manager.QueryService("BS2_VORLAN_No_Such_Service");
            FAIL() << "a service that does not exist was found";
        } catch (const AppError &e) {
            EXPECT_STREQ(e.what(), "Service not found");
        }
    }

    // Registered as "sc.exe" does by default: its own process, automatic start, the quoted path.
    ServiceConfig config = QueryConfig(AppServiceName);
    EXPECT_EQ(config.serviceType & SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(config.startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(config.binaryPath, "\"" + Utf8(exe_) + "\"");
    EXPECT_EQ(config.displayName, "DRAVEK-BS2 - VORLAN Access To Biostar 2");
    EXPECT_EQ(TAPIRegistry::GetString(AppServiceName, "ImagePath"), "\"" + Utf8(exe_) + "\"");

    {
        TServiceManager manager;
        manager.SetActive(true);
        TServiceInfo &service = manager.GetServiceByName("bs2_vorlan_SERVICE");
        EXPECT_EQ(service.ServiceName(), "BS2_VORLAN_Service");
        EXPECT_EQ(service.DisplayName(), "DRAVEK-BS2 - VORLAN Access To Biostar 2");
        ASSERT_EQ(service.State(), TServiceState::ssStopped) << "creating does not start it";
        try {
            service.ServiceStop(true);
            FAIL() << "a stopped service accepted the stop";
        } catch (const AppError &e) {
            EXPECT_STREQ(e.what(), "Service cannot be Stopped");
        }
        ASSERT_NO_THROW(service.ServiceStart(true));
        ASSERT_EQ(service.State(), TServiceState::ssRunning);
    }

    // The service describes itself and logs its start beside its executable.
    const std::string description = "VORLAN Access To Biostar 2 - V.1.0.0";
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return TAPIRegistry::GetString(AppServiceName, "Description") == description; },
        kServiceTraceWait))
        << "Description is \"" << TAPIRegistry::GetString(AppServiceName, "Description") << "\"";
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return LogsOf(folder_).find(" - BS2_VORLAN: Start - V.1.0.0\r\n\r\n") != std::string::npos; },
        kServiceTraceWait))
        << "the service's log holds: " << LogsOf(folder_);

    {
        TServiceManager manager;
        manager.SetActive(true);
        TServiceInfo &service = manager.GetServiceByName(AppServiceName);
        ASSERT_EQ(service.State(), TServiceState::ssRunning);
        EXPECT_TRUE(service.Accepts().Contains(TServiceAccept::saStop));
        ASSERT_NO_THROW(service.ServiceStop(true));
        EXPECT_EQ(service.State(), TServiceState::ssStopped);
    }
    EXPECT_NE(LogsOf(folder_).find(" - Service Stopped\r\n"), std::string::npos)
        << "the service's log holds: " << LogsOf(folder_);

    TServiceManager manager;
    manager.SetActive(true);
    EXPECT_EQ(manager.GetServiceByName(AppServiceName).State(), TServiceState::ssStopped);
}

TEST_F(ServiceLifecycle, CreatingFromAMissingExecutableFails) {
    TServiceManager manager;
    const std::string missing = Utf8(folder_ / "missing.exe");
    try {
        manager.CreateService(AppServiceName, AppServiceDisplayName, missing);
        FAIL() << "no error";
    } catch (const AppError &e) {
        // Finding the text at position 0 means the message begins with it; what follows is left
        // open and only printed on a mismatch.
        EXPECT_EQ(std::string(e.what()).rfind("ERROR Creating Service !\r\n", 0), 0u) << e.what();
    }
    // A refused creation must not leave a half-registered service behind.
    EXPECT_FALSE(ServiceExists(AppServiceName));
}

// The program's own registration, as "BS2_VORLAN --install" does it, and its removal.
TEST_F(ServiceLifecycle, TheProgramInstallsAndRemovesItself) {
    auto install = subprocess::Run(Utf8(exe_), {"--install"});
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
    ServiceConfig config = QueryConfig(AppServiceName);
    EXPECT_EQ(config.startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(config.binaryPath, "\"" + Utf8(exe_) + "\"");
    EXPECT_EQ(config.displayName, "DRAVEK-BS2 - VORLAN Access To Biostar 2");
    EXPECT_EQ(TAPIRegistry::GetString(AppServiceName, "Description"), "BS2_VORLAN - PRE-INSTAL");
    EXPECT_TRUE(fs::exists(folder_ / "bbdd.db3")) << "an empty journal beside the program";
    EXPECT_EQ(fs::file_size(folder_ / "bbdd.db3"), 0u);

    // Started again after a failure, as systemd's Restart=on-failure does.
    if (auto recovery = QueryRecovery(AppServiceName); recovery && !recovery->actions.empty()) {
        EXPECT_EQ(recovery->resetPeriod, 86400u);
        for (const auto &[type, delay] : recovery->actions) {
            EXPECT_EQ(type, SC_ACTION_RESTART);
            EXPECT_GE(delay, 10000u);
        }
    } else {
        EXPECT_TRUE(testsupport::UnderWine()) << "no recovery actions";
        std::cout << "[ NOTE     ] Wine's service control manager keeps no recovery actions: not checked\n";
    }
    // Event Viewer finds the text of the service's entries in the program itself (its message
    // table: windows_test_resources).
    EXPECT_EQ(EventSourceFile(), Utf8(exe_));
    // The data folder is the administrators' alone.
    if (testsupport::UnderWine())
        std::cout
            << "[ NOTE     ] Wine applies no DACL to an existing folder: the data folder's is not checked\n";
    else
        EXPECT_EQ(testsupport::PrivacyProblem(folder_), "");

    auto again = subprocess::Run(Utf8(exe_), {"--install"});
    EXPECT_NE(again.exitCode, 0) << "a second registration is refused";
    EXPECT_NE(again.err.find("ERROR Creating Service !"), std::string::npos) << again.err;

    // A running service is stopped before it is removed.
    {
        TServiceManager manager;
        manager.SetActive(true);
        ASSERT_NO_THROW(manager.GetServiceByName(AppServiceName).ServiceStart(true));
    }
    auto uninstall = subprocess::Run(Utf8(exe_), {"--uninstall"});
    ASSERT_EQ(uninstall.exitCode, 0) << uninstall.out << uninstall.err;
    EXPECT_NE(uninstall.out.find("Stopped and removed the service BS2_VORLAN_Service"), std::string::npos)
        << uninstall.out;
    EXPECT_NE(LogsOf(folder_).find(" - Service Stopped\r\n"), std::string::npos) << LogsOf(folder_);
    EXPECT_TRUE(testsupport::WaitUntil([] { return !ServiceExists(AppServiceName); }, kServiceTraceWait));
    EXPECT_EQ(EventSourceFile(), "");
    auto nothing = subprocess::Run(Utf8(exe_), {"--uninstall"});
    EXPECT_EQ(nothing.exitCode, 0) << nothing.err;
    EXPECT_NE(nothing.out.find("No service to remove"), std::string::npos) << nothing.out;
}

} // namespace
