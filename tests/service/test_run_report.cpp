// What a run leaves beside the journal, read from outside: the exit status, status.json, the
// status command, the audit trail and the file modes; and a log that cannot be written.
#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/AppServiceMin.h"
#include "Generics/Json.h"
#include "Generics/Parameters.h"
#include "Generics/PrivateFile.h"
#include "Generics/RunLock.h"
#include "Generics/StrUtils.h"
#include "service/RunReport.h"
#include "service/ServiceFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <functional>
#include <sstream>

using namespace std::chrono_literals;
using servicetest::ServiceEnvironment;
using servicetest::ServiceProcess;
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

json::DocumentPtr StatusOf(const ServiceEnvironment &env) {
    return json::Parse(testsupport::ReadFileText(env.ServiceFolder() / "status.json"));
}

int Member(const json::Value &status, const char *path) {
    const json::Value *v = json::FindPath(status, path);
    return v && v->IsInt() ? v->GetInt() : -1;
}

std::string Text(const json::Value &status, const char *path) {
    const json::Value *v = json::FindPath(status, path);
    return v && v->IsString() ? v->GetString() : (v && v->IsNull() ? "null" : "?");
}

int StatusCommand(const ServiceEnvironment &env, const std::vector<std::string> &extra,
                  std::string *out = nullptr) {
    std::vector<std::string> args{"status", "--dir", env.ServiceFolder().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    ServiceProcess p(args, Env(env));
    const int status = p.Wait();
    if (out)
        *out = p.Output() + p.Errors();
    return status;
}

mode_t ModeOf(const fs::path &p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

std::string Today() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
}

struct OutcomeRow {
    const char *name;
    std::function<void(ServiceEnvironment &)> before; // after a first complete run
    int exitCode;
    const char *outcome;
    const char *counter; // a last_run member that must be 1, or nullptr
    bool bs2Contacted = true;
};

void PrintTo(const OutcomeRow &r, std::ostream *os) {
    *os << r.name;
}

class RunOutcome : public ::testing::TestWithParam<OutcomeRow> {};

TEST_P(RunOutcome, ExitStatusStatusFileAndStatusCommandAgree) {
    const OutcomeRow &row = GetParam();
    ServiceEnvironment env;
    env.WriteSettings();
    ServiceProcess first({"--run-once"}, Env(env));
    ASSERT_EQ(first.Wait(), 0) << first.Output() << first.Errors();
    row.before(env);
    env.bs2->ClearRequests();

    ServiceProcess p({"--run-once"}, Env(env));
    EXPECT_EQ(p.Wait(), row.exitCode) << p.Output() << p.Errors();
    auto status = StatusOf(env);
    ASSERT_TRUE(status);
    EXPECT_EQ(Text(*status, "state"), "idle");
    EXPECT_EQ(Text(*status, "version"), "V.1.0.0");
    EXPECT_EQ(Text(*status, "last_run.outcome"), row.outcome);
    EXPECT_EQ(Member(*status, "last_run.employees"), std::string(row.outcome) == "failed" ? 0 : 6);
    if (row.counter) {
        EXPECT_EQ(Member(*status, (std::string("last_run.") + row.counter).c_str()), 1) << row.counter;
    }
    const bool failed = std::string(row.outcome) == "failed";
    EXPECT_EQ(Member(*status, "consecutive_failures"), failed ? 1 : 0);
    EXPECT_EQ(Text(*status, "last_run.message").empty(), !failed);
    EXPECT_EQ(Text(*status, "log_error"), "null");
    EXPECT_NE(Text(*status, "last_success"), "null"); // the first run's at least
    EXPECT_EQ(!env.bs2->Requests().empty(), row.bs2Contacted);

    if (row.counter && std::string(row.counter) == "orphans") {
        // Kept for the settings program beside the status.
        const std::string people = testsupport::ReadFileText(env.ServiceFolder() / "people.json");
        EXPECT_NE(people.find(vorlansim::GenerateEmployees(6, 2, 7)[0].nif), std::string::npos) << people;
        EXPECT_EQ(ModeOf(env.ServiceFolder() / "people.json"), 0600u);
    }
    std::string text;
    EXPECT_EQ(StatusCommand(env, {}, &text), row.exitCode) << text;
    EXPECT_NE(text.find(row.outcome), std::string::npos) << text;
    // A count named only when there is some: the status line shows it then.
    if (row.counter && std::string(row.counter) == "orphans") {
        EXPECT_NE(text.find(", orphans 1\n"), std::string::npos) << text;
    }
}

const OutcomeRow kOutcomes[] = {
    {"Completed", [](ServiceEnvironment &) {}, 0, "completed", nullptr},
    {"RefusedWrite",
     [](ServiceEnvironment &env) {
         bs2sim::Fault f;
         f.method = "PUT";
         f.path = "users/*";
         f.status = 400;
         f.code = "204";
         f.message = "Invalid user value";
         // The bulk update refused as a whole, then the first user's write of its own.
         f.count = 2;
         env.bs2->AddFault(f);
     },
     3, "completed_with_errors", "write_refused"},
    {"SkippedRecord",
     [](ServiceEnvironment &env) {
         auto list = vorlansim::GenerateEmployees(6, 2, 7);
         list[2].datesCortsCenters = {{"31/02/2026", "Fin"}};
         env.vorlan->SetEmployees(list);
     },
     3, "completed_with_errors", "skipped"},
    {"Orphan",
     [](ServiceEnvironment &env) {
         // The first employee gone from the list, another in its place: its user is an orphan.
         auto list = vorlansim::GenerateEmployees(6, 2, 7);
         list[0].nif = "99999999R";
         env.vorlan->SetEmployees(list);
     },
     0, "completed", "orphans"},
    {"FailedLogin", [](ServiceEnvironment &env) { env.bs2->SetAdmin("admin", "changed"); }, 1, "failed",
     nullptr},
    {"UnreachableVorlan",
     [](ServiceEnvironment &) {
         TAPIRegistry::SetString(AppConfFolder, "E_api_url", "http://127.0.0.1:1/api/vorlancae");
     },
     1, "failed", nullptr, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, RunOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<OutcomeRow> &info) { return info.param.name; });

TEST(StatusCommand, SaysWhenNoRunIsRecordedAndPrintsTheFileAsItIs) {
    ServiceEnvironment env;
    env.WriteSettings();
    std::string text;
    EXPECT_EQ(StatusCommand(env, {}, &text), 4) << text;
    EXPECT_NE(text.find("No run recorded"), std::string::npos) << text;

    ServiceProcess p({"--run-once"}, Env(env));
    ASSERT_EQ(p.Wait(), 0);
    EXPECT_EQ(StatusCommand(env, {"--json"}, &text), 0);
    EXPECT_EQ(text, testsupport::ReadFileText(env.ServiceFolder() / "status.json"));

    // Without --dir it reads the folder of the installed service's ImagePath.
    ServiceProcess installed({"status"}, Env(env));
    EXPECT_EQ(installed.Wait(), 0) << installed.Errors();
    EXPECT_NE(installed.Output().find("completed"), std::string::npos) << installed.Output();

    testsupport::WriteFileText(env.ServiceFolder() / "status.json", "{half");
    EXPECT_EQ(StatusCommand(env, {}, &text), 1);
    EXPECT_NE(text.find("status.json"), std::string::npos) << text;
}

// Every change BioStar 2 received is one audit line, and the data files are private.
TEST(AuditTrail, OneLinePerChangeInTheRequestLogAndPrivateFiles) {
    ServiceEnvironment env;
    env.WriteSettings();
    ServiceProcess first({"--run-once"}, Env(env));
    ASSERT_EQ(first.Wait(), 0);
    auto list = vorlansim::GenerateEmployees(6, 2, 7);
    list[0].datesCortsCenters.push_back({"30/06/2029", "Fin de obra"});
    list[1].datesCortsCenters.push_back({"15/01/2029", vorlansim::kInactiveReason});
    env.vorlan->SetEmployees(list);
    env.bs2->ClearRequests();
    // Files and folders of the service's own that a hand made wider are narrowed when used; the
    // metrics file holds no personal data and is for another user's exporter to read.
    fs::permissions(env.ServiceFolder() / "bbdd.db3", fs::perms(0644));
    fs::permissions(env.ServiceFolder() / "logs", fs::perms(0755));
    fs::permissions(env.ServiceFolder() / "audit", fs::perms(0755));
    const fs::path metrics = env.ServiceFolder() / "bs2_vorlan.prom";
    TAPIRegistry::SetString(AppConfFolder, "metrics-file", metrics.string());
    ServiceProcess second({"--run-once"}, Env(env));
    ASSERT_EQ(second.Wait(), 0) << second.Output();
    EXPECT_EQ(ModeOf(env.ServiceFolder() / "bbdd.db3"), 0600u);
    EXPECT_EQ(ModeOf(metrics), 0644u);

    // The changes BioStar 2 received, as (action, nif).
    std::multiset<std::pair<std::string, std::string>> sent;
    for (const auto &r : env.bs2->Requests()) {
        if (r.method == "PUT" && r.path == "/api/users/bulk") {
            const auto body = json::Parse(r.body);
            for (const auto &row : json::FindPath(*body, "UserCollection.rows")->GetArray())
                sent.emplace("write", json::ValueText(*json::FindFirst(row, "user_id")));
        } else if (r.method == "PUT" && r.path.rfind("/api/users/", 0) == 0) {
            sent.emplace("write", r.path.substr(11));
        } else if (r.method == "DELETE") {
            sent.emplace("delete", r.query.substr(3));
        } else if (r.method == "POST" && r.path == "/api/users") {
            sent.emplace("write", json::ValueText(*json::FindPath(*json::Parse(r.body), "User.user_id")));
        }
    }
    const fs::path audit = env.ServiceFolder() / "audit" / ("audit_" + Today() + ".jsonl");
    std::istringstream lines(testsupport::ReadFileText(audit));
    // Run id -> its changes, as (action, nif).
    std::map<std::string, std::multiset<std::pair<std::string, std::string>>> byRun;
    std::string line;
    while (std::getline(lines, line)) {
        auto doc = json::Parse(line);
        ASSERT_TRUE(doc) << line;
        EXPECT_EQ(Text(*doc, "result"), "ok") << line;
        EXPECT_EQ(Text(*doc, "time").size(), 24u) << line;
        const std::string action = Text(*doc, "action");
        if (action == "delete") {
            EXPECT_EQ(Text(*doc, "after"), "null") << line;
            EXPECT_EQ(Text(*doc, "before.name"),
                      list[1].name + " " + list[1].firstSurname + " " + list[1].secondSurname)
                << line;
        } else {
            EXPECT_EQ(Text(*doc, "after.expiry").size(), 24u) << line;
        }
        if (action == "redate" || action == "update") {
            EXPECT_NE(Text(*doc, "before.group"), "?") << line;
        }
        byRun[Text(*doc, "run")].emplace(action == "delete" ? "delete" : "write", Text(*doc, "nif"));
    }
    ASSERT_EQ(byRun.size(), 2u); // one id per cycle
    // The second cycle's lines are exactly the changes of its requests.
    EXPECT_EQ(byRun.rbegin()->second, sent);

    EXPECT_EQ(ModeOf(audit), 0600u);
    EXPECT_EQ(ModeOf(audit.parent_path()), 0700u);
    EXPECT_EQ(ModeOf(env.ServiceFolder() / "status.json"), 0600u);
    EXPECT_EQ(ModeOf(env.ServiceFolder() / "logs"), 0700u);
    EXPECT_EQ(ModeOf(env.ServiceFolder() / "logs" / ("log_" + Today() + ".log")), 0600u);
}

// The audit folder is made by the first line that finds it missing, also in the middle of a run;
// a folder that cannot be made is a log failure, not a failed run.
// What was done to an orphan is in the audit trail, which says it is one.
TEST(AuditTrail, AnOrphanDisabledIsOneLineThatSaysSo) {
    ServiceEnvironment env;
    env.WriteSettings();
    ServiceProcess first({"--run-once"}, Env(env));
    ASSERT_EQ(first.Wait(), 0);
    auto list = vorlansim::GenerateEmployees(6, 2, 7);
    const std::string gone = list[0].nif;
    list.erase(list.begin());
    env.vorlan->SetEmployees(list);
    TAPIRegistry::SetString(AppConfFolder, "orphan-action", "disable");
    ServiceProcess second({"--run-once"}, Env(env));
    ASSERT_EQ(second.Wait(), 0) << second.Output() << second.Errors();
    EXPECT_TRUE(env.bs2->FindUser(gone)->disabled);

    const fs::path audit = env.ServiceFolder() / "audit" / ("audit_" + Today() + ".jsonl");
    std::istringstream lines(testsupport::ReadFileText(audit));
    int found = 0;
    for (std::string line; std::getline(lines, line);) {
        auto doc = json::Parse(line);
        ASSERT_TRUE(doc) << line;
        if (Text(*doc, "nif") != gone || Text(*doc, "action") == "create") // the first run's
            continue;
        ++found;
        EXPECT_EQ(Text(*doc, "action"), "disable") << line;
        EXPECT_EQ(Text(*doc, "result"), "ok") << line;
        const json::Value *orphan = json::FindFirst(*doc, "orphan");
        EXPECT_TRUE(orphan && orphan->IsBool() && orphan->GetBool()) << line;
        const json::Value *disabled = json::FindPath(*doc, "after.disabled");
        EXPECT_TRUE(disabled && disabled->IsBool() && disabled->GetBool()) << line;
        EXPECT_FALSE(json::FindPath(*doc, "before.disabled")) << line;
    }
    EXPECT_EQ(found, 1);
}

TEST(AuditTrail, FolderRemovedDuringARunIsMadeAgain) {
    testsupport::TempDir dir;
    runreport::TCycleReport report(dir.withSeparator());
    syncrun::TDecision d;
    d.Nif() = "12345678Z";
    d.action = syncrun::TAction::Redate;
    const syncrun::TApplied ok{syncrun::TAction::Redate, syncrun::TApplied::TResult::Ok, {}, {}};
    const fs::path audit = dir.path() / "audit" / ("audit_" + Today() + ".jsonl");
    auto lineCount = [&] {
        std::istringstream in(testsupport::ReadFileText(audit));
        size_t n = 0;
        for (std::string l; std::getline(in, l);)
            ++n;
        return n;
    };

    report.Audit(d, ok);
    report.Audit(d, ok);
    EXPECT_EQ(lineCount(), 2u);
    fs::remove_all(audit.parent_path());
    report.Audit(d, ok);
    EXPECT_EQ(lineCount(), 1u);
    EXPECT_EQ(ModeOf(audit.parent_path()), 0700u);

    fs::remove_all(audit.parent_path());
    testsupport::WriteFileText(audit.parent_path(), "not a folder");
    TLogFailures::BeginPeriod();
    report.Audit(d, ok);
    EXPECT_NE(TLogFailures::LastError().find("Cannot create folder"), std::string::npos)
        << TLogFailures::LastError();
    TLogFailures::BeginPeriod();
}

TEST(LogFailure, UsersAreStillSynchronisedAndTheRunSaysSo) {
    ServiceEnvironment env;
    env.WriteSettings();
    // Today's log file (and tomorrow's, should the run cross midnight) cannot be opened.
    fs::create_directories(env.ServiceFolder() / "logs" / ("log_" + Today() + ".log"));
    std::time_t t = std::time(nullptr) + 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    char tomorrow[16];
    std::strftime(tomorrow, sizeof tomorrow, "%Y%m%d", &tm);
    fs::create_directories(env.ServiceFolder() / "logs" / ("log_" + std::string(tomorrow) + ".log"));

    ServiceProcess p({"--run-once"}, Env(env));
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(env.bs2->Users().size(), 6u);
    EXPECT_NE(p.Errors().find("the log cannot be written"), std::string::npos) << p.Errors();
    auto status = StatusOf(env);
    ASSERT_TRUE(status);
    EXPECT_NE(Text(*status, "log_error").find("log_"), std::string::npos) << Text(*status, "log_error");
    EXPECT_EQ(Text(*status, "last_run.outcome"), "completed");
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

// A lock file that cannot be opened refuses the cycle with a sentence of its own, and a cycle
// already in progress is said at once by a second --run-once, before it writes anything.
TEST(RunLock, NoCycleWithoutTheLockAndNoneBesideAnother) {
    ServiceEnvironment env;
    env.WriteSettings();
    const fs::path lock = env.ServiceFolder() / "bbdd.db3.lock";
    fs::create_symlink(env.ServiceFolder() / "elsewhere", lock);
    ServiceProcess refused({"--run-once"}, Env(env));
    EXPECT_EQ(refused.Wait(), 1);
    EXPECT_NE(refused.Output().find("failed: Cannot open the lock file"), std::string::npos)
        << refused.Output();
    EXPECT_NE(refused.Output().find("; no refresh cycle runs without it"), std::string::npos)
        << refused.Output();
    EXPECT_TRUE(env.bs2->Requests().empty());
    EXPECT_NE(env.LogText().find(" - Refresh cycle refused: Cannot open the lock file"), std::string::npos);
    auto status = StatusOf(env);
    ASSERT_TRUE(status);
    EXPECT_EQ(Text(*status, "last_run.outcome"), "failed");
    EXPECT_EQ(Member(*status, "consecutive_failures"), 1);
    fs::remove(lock);

    // Another process holds the lock, and the status names it.
    TRunLock held(lock.string());
    ASSERT_TRUE(held.TryAcquire());
    runreport::TServiceStatus running;
    running.state = "running";
    running.pid = CurrentProcessId();
    privatefile::WriteAtomically((env.ServiceFolder() / "status.json").string(),
                                 runreport::StatusJson(running));
    const std::string logBefore = env.LogText();
    ServiceProcess second({"--run-once"}, Env(env));
    EXPECT_EQ(second.Wait(10s), 1);
    EXPECT_EQ(second.Errors(), "BS2_VORLAN --run-once: a refresh cycle is in progress (pid " +
                                   std::to_string(CurrentProcessId()) + "); try again when it has ended\n");
    EXPECT_EQ(env.LogText().substr(logBefore.size()).find("START upgrades"), std::string::npos);
    EXPECT_TRUE(env.bs2->Requests().empty());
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
