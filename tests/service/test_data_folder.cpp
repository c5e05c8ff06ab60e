// What only the Linux service meets in its data folder, read from outside: file modes that others
// can write through, owners and links it never trusts, and the foreground daemon under systemd
// (its journal lines), stopped by SIGTERM. (Windows: the data files' DACL in service_test_run_report, the
// service in windows_test_service.)
#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/Parameters.h"
#include "Generics/PrivateFile.h"
#include "Generics/StrUtils.h"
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

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size()))
        ++n;
    return n;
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

// Under systemd standard output is the system journal, which the adm group reads and a purge
// keeps: it gets the start, each cycle's outcome with its counts, and the stop, one line each,
// and never an employee's name or nif; the daily log keeps every line.
TEST(Journald, UnderSystemdStandardOutputGetsNoPersonalData) {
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
    EXPECT_EQ(out, "BS2_VORLAN: Start - V.1.0.0\n"
                   "Refresh cycle 1 completed: 6 employees, created 6, updated 0, redated 0, deleted 0, "
                   "skipped 0, write refused 0, delete refused 0\n"
                   "Service Stopped\n");
    const std::string log = env.LogText();
    const auto users = env.bs2->Users();
    ASSERT_EQ(users.size(), 6u);
    for (const auto &u : users) {
        if (u.userId == "1")
            continue;
        EXPECT_NE(log.find(u.userId), std::string::npos) << u.userId;
        EXPECT_EQ(out.find(u.userId), std::string::npos) << u.userId;
        EXPECT_EQ(out.find(u.name), std::string::npos) << u.name;
    }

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

// An installed service nobody configured yet (the first-start defaults at most: the VORLAN
// address is the placeholder) stays up, contacts nothing, and at every check logs one line that
// names what is missing and the command that sets it, on the journal too.
TEST(Journald, AnUnconfiguredServiceStaysUpContactsNothingAndSaysWhatToDo) {
    ServiceEnvironment env;
    TAPIRegistry::SetString(AppServiceName, "ImagePath",
                            "\"" + (env.ServiceFolder() / "BS2_VORLAN").string() + "\"");
    ServiceProcess defaults({"config", "defaults"}, Env(env));
    ASSERT_EQ(defaults.Wait(), 0) << defaults.Errors();
    auto environment = Env(env);
    environment["JOURNAL_STREAM"] = "8:12345";
    environment["BS2_VORLAN_CHECK_INTERVAL_MS"] = "100";
    ServiceProcess p({}, environment);
    const std::string notReady =
        "NOT ready (E_api_url is still the placeholder "
        "https://gateway.vorlan.example/api/vorlancae (\"BS2_VORLAN config set E_api_url "
        "URL\"); bs2-api-url is not set (\"BS2_VORLAN config bs2 --host HOST --user USER\")).";
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Count(p.Output(), notReady) >= 3; }, 30s)) << p.Output();
    EXPECT_FALSE(p.Ended());
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(), 0) << p.Errors();
    EXPECT_GE(Count(env.LogText(), notReady), 3u);
    // One journal line per check, naming the command; never a cycle.
    for (const auto &line : strutil::Split(p.Output(), '\n'))
        if (line.find("NOT ready") != std::string::npos) {
            EXPECT_NE(line.find("or \"BS2_VORLAN config defaults\" and \"BS2_VORLAN config set NAME VALUE\""),
                      std::string::npos)
                << line;
        }
    EXPECT_EQ(env.LogText().find("START upgrades"), std::string::npos);
    EXPECT_TRUE(env.vorlan->Requests().empty());
    EXPECT_TRUE(env.bs2->Requests().empty());
    EXPECT_FALSE(fs::exists(env.ServiceFolder() / "status.json"));

    // --run-once says the same and stops there.
    ServiceProcess once({"--run-once"}, Env(env));
    EXPECT_EQ(once.Wait(), 1);
    EXPECT_NE(once.Errors().find("BS2_VORLAN --run-once: not configured: E_api_url is still the placeholder"),
              std::string::npos)
        << once.Errors();
}

} // namespace
