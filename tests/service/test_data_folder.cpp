// What only the Linux service meets in its data folder, read from outside: file modes that others
// can write through, owners and links it never trusts, and the foreground daemon under systemd,
// stopped by SIGTERM. (Windows: the data files' DACL in service_test_run_report, the service in
// windows_test_service.)
#include "Generics/AppError.h"
#include "Generics/PrivateFile.h"
#include "service/ServiceFixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

using namespace std::chrono_literals;
using servicetest::ServiceEnvironment;
using servicetest::ServiceProcess;
using servicetest::StatusOf;
using servicetest::Text;
namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> Env(const ServiceEnvironment &env) {
    return {{"BS2_VORLAN_REGISTRY_ROOT", env.RegistryRoot().string()},
            {"BS2_VORLAN_FIRST_CHECK_MS", "50"},
            {"LC_ALL", "C"}};
}

// A logs/ folder that cannot be made (a file in its place) stops no cycle: the users are written,
// the failure is said once on standard error and in the status, and the daemon goes on.
TEST(LogFailure, ALogsFolderThatCannotBeMadeStopsNoCycle) {
    ServiceEnvironment env;
    env.WriteSettings();
    testsupport::WriteFileText(env.ServiceFolder() / "logs", "a file in the way");

    ServiceProcess once({"--run-once"}, Env(env));
    EXPECT_EQ(once.Wait(), 1) << once.Output() << once.Errors();
    EXPECT_EQ(env.bs2->Users().size(), 6u);
    EXPECT_NE(once.Errors().find("the log cannot be written: Cannot create folder"), std::string::npos)
        << once.Errors();
    auto status = StatusOf(env);
    ASSERT_TRUE(status);
    EXPECT_EQ(Text(*status, "last_run.outcome"), "completed");
    EXPECT_NE(Text(*status, "log_error").find("logs"), std::string::npos) << Text(*status, "log_error");

    fs::remove(env.ServiceFolder() / "status.json");
    ServiceProcess daemon({}, Env(env));
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            auto s = StatusOf(env);
            return s && Text(*s, "last_run.outcome") == "completed";
        },
        60s))
        << daemon.Errors();
    EXPECT_FALSE(daemon.Ended()) << "the daemon keeps scheduling";
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0) << daemon.Errors();
}

// A data folder that other users can write into, sticky or not, runs no cycle and gets nothing
// written into it.
TEST(DataFolder, OneThatOthersCanWriteIntoIsRefused) {
    for (const fs::perms mode : {fs::perms(0777), fs::perms(01777)}) {
        ServiceEnvironment env;
        env.WriteSettings();
        fs::permissions(env.ServiceFolder(), mode);
        ServiceProcess p({"--run-once"}, Env(env));
        EXPECT_EQ(p.Wait(), 1) << p.Output() << p.Errors();
        EXPECT_NE(p.Errors().find("other users can write into it"), std::string::npos) << p.Errors();
        EXPECT_TRUE(env.bs2->Requests().empty());
        EXPECT_EQ(env.vorlan->RequestCount(), 0u);
        EXPECT_FALSE(fs::exists(env.ServiceFolder() / "logs"));
        EXPECT_FALSE(fs::exists(env.ServiceFolder() / "status.json"));
        fs::permissions(env.ServiceFolder(), fs::perms(0700));
    }
}

// Folders and files in the data folder that another user owns, or that are links, are never
// written through or read: the cycle runs, and the failure is the log's.
TEST(DataFolder, WhatAnotherUserCouldPlantIsNotTrusted) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a folder to another user";
    ServiceEnvironment env;
    env.WriteSettings();
    const fs::path logs = env.ServiceFolder() / "logs", audit = env.ServiceFolder() / "audit";
    fs::create_directory(logs);
    ASSERT_EQ(::chown(logs.c_str(), 65534, 65534), 0);
    testsupport::TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), audit);
    ServiceProcess p({"--run-once"}, Env(env));
    EXPECT_EQ(p.Wait(), 1) << p.Output() << p.Errors();
    EXPECT_EQ(env.bs2->Users().size(), 6u);
    EXPECT_TRUE(fs::is_empty(logs));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_NE(p.Errors().find("belongs to another user (uid 65534)"), std::string::npos) << p.Errors();
    auto status = StatusOf(env);
    ASSERT_TRUE(status);
    EXPECT_NE(Text(*status, "log_error"), "null");

    // A file of another user in the service's own folders is not taken in either.
    const fs::path release = env.ServiceFolder() / "brake-release.json";
    testsupport::WriteFileText(release, R"({"nifs":["X"]})");
    ASSERT_EQ(::chown(release.c_str(), 65534, 65534), 0);
    bool found = false;
    EXPECT_THROW(privatefile::ReadAll(release.string(), found), AppError);
}

TEST(Journald, UnderSystemdEveryLogLineAlsoGoesToStandardOutput) {
    ServiceEnvironment env;
    env.WriteSettings();
    auto environment = Env(env);
    environment["JOURNAL_STREAM"] = "8:12345";
    ServiceProcess p({}, environment);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return env.LogText().find("END upgrades from VORLAN to BS2 (1)") != std::string::npos; }, 60s));
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(), 0);
    const std::string out = p.Output();
    for (const char *line : {"BS2_VORLAN: Start - V.1.0.0\n", "START upgrades from VORLAN to BS2 (1)\n",
                             " New or Updated: 6 / Deleted: 0 / Repeated: 0\n", "Service Stopped\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

    // Outside systemd standard output stays quiet.
    ServiceProcess quiet({}, Env(env));
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            return env.LogText().find("END upgrades from VORLAN to BS2 (1)",
                                      env.LogText().find("Service Stopped")) != std::string::npos;
        },
        60s));
    quiet.Signal(SIGTERM);
    ASSERT_EQ(quiet.Wait(), 0);
    EXPECT_EQ(quiet.Output(), "");
}

} // namespace
