// What a run leaves beside the journal, read from outside: the exit status, status.json, the
// status command, the audit trail and the file modes; and a log that cannot be written.
#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/AppServiceMin.h"
#include "Generics/Json.h"
#include "Generics/LocalCalendar.h"
#include "Generics/Parameters.h"
#include "Generics/PrivateFile.h"
#include "Generics/RunLock.h"
#include "service/RunReport.h"
#include "service/ServiceFixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <functional>
#include <sstream>

using namespace std::chrono_literals;
using servicetest::Member;
using servicetest::ServiceEnvironment;
using servicetest::ServiceProcess;
using servicetest::StatusOf;
using servicetest::Text;
namespace fs = std::filesystem;

namespace {

// Environment for the child processes. The registry root points the child at the fixture's
// settings, which the test itself changes through TAPIRegistry between runs.
std::map<std::string, std::string> Env(const ServiceEnvironment &env) {
    return {{"BS2_VORLAN_REGISTRY_ROOT", env.RegistryRoot().string()},
            {"BS2_VORLAN_FIRST_CHECK_MS", "50"},
            {"LC_ALL", "C"}};
}

// Runs the status command as a process of its own and returns its exit status. Standard output
// comes first in out and standard error after it, so a search finds a message on either stream,
// and an exact comparison also demands that nothing else was printed.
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

// The permission bits, where files carry them (testsupport::FileModesApply).
unsigned ModeOf(const fs::path &p) {
    std::error_code ec;
    return static_cast<unsigned>(fs::status(p, ec).permissions()) & 0777;
}

// The local date of a moment as the daily files name it (yyyymmdd).
std::string DayName(std::time_t t) {
    std::tm tm{};
    LocalCalendar(t, tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
}

std::string Today() {
    return DayName(std::time(nullptr));
}

// One scenario: a change made between two runs, and what the second run must then report through
// its exit status, status.json and the status command.
struct OutcomeRow {
    const char *name;
    std::function<void(ServiceEnvironment &)> before; // after a first complete run
    // Expected twice: from the second run and from the status command that reports on it
    // afterwards.
    int exitCode;
    const char *outcome;
    const char *counter; // a last_run member that must be 1, or nullptr
    // False where the run fails before BioStar 2 is sent a single request, not even a login.
    bool bs2Contacted = true;
};

// GoogleTest finds this overload by argument lookup and prints the row's name in failure messages
// instead of its raw bytes.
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
        EXPECT_EQ(testsupport::PrivacyProblem(env.ServiceFolder() / "people.json"), "");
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

// The row's name becomes the last part of the test's name, so names must be unique and hold
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(Rows, RunOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<OutcomeRow> &info) { return info.param.name; });

// Goes through the command's answers on one folder in turn: 4 when there is no status file, 0
// after a good run, 1 when the file cannot be parsed. Each step needs the state the one before it
// left.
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

    // A file cut short must not pass for a missing one: the command exits with 1, not 4, and names
    // the file.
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
    // Files and folders of the service's own that a hand made wider are narrowed when used (where
    // files carry modes); the metrics file holds no personal data and is for another user's
    // exporter to read.
    const bool modes = testsupport::FileModesApply();
    if (modes) {
        fs::permissions(env.ServiceFolder() / "bbdd.db3", fs::perms(0644));
        fs::permissions(env.ServiceFolder() / "logs", fs::perms(0755));
        fs::permissions(env.ServiceFolder() / "audit", fs::perms(0755));
    }
    const fs::path metrics = env.ServiceFolder() / "bs2_vorlan.prom";
    TAPIRegistry::SetString(AppConfFolder, "metrics-file", metrics.string());
    ServiceProcess second({"--run-once"}, Env(env));
    ASSERT_EQ(second.Wait(), 0) << second.Output();
    if (modes) {
        EXPECT_EQ(ModeOf(env.ServiceFolder() / "bbdd.db3"), 0600u);
        EXPECT_EQ(ModeOf(metrics), 0644u);
    } else {
        EXPECT_NE(testsupport::PrivacyProblem(metrics), "") << "the metrics file is for others to read";
    }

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

    for (const fs::path &p :
         {audit, audit.parent_path(), env.ServiceFolder() / "status.json", env.ServiceFolder() / "logs",
          env.ServiceFolder() / "logs" / ("log_" + Today() + ".log"), env.ServiceFolder() / "bbdd.db3.lock"})
        EXPECT_EQ(testsupport::PrivacyProblem(p), "");
}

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

// The audit folder is made by the first line that finds it missing, also in the middle of a run
// where the system lets it be removed; a folder that cannot be made is a log failure, not a failed
// run.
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
    std::error_code ec;
    fs::remove_all(audit.parent_path(), ec);
    if (testsupport::OpenFilesCanBeRemoved()) {
        ASSERT_FALSE(ec) << ec.message();
        report.Audit(d, ok);
        EXPECT_EQ(lineCount(), 1u);
    } else {
        // The file the run holds keeps its folder in place: the trail goes on in it.
        EXPECT_TRUE(ec) << "the audit file was removed while the run held it";
        report.Audit(d, ok);
        EXPECT_EQ(lineCount(), 3u);
    }
    EXPECT_EQ(testsupport::PrivacyProblem(audit.parent_path()), "");

    if (testsupport::OpenFilesCanBeRemoved()) {
        fs::remove_all(audit.parent_path());
        testsupport::WriteFileText(audit.parent_path(), "not a folder");
        TLogFailures::BeginPeriod();
        report.Audit(d, ok);
        EXPECT_NE(TLogFailures::LastError().find("Cannot create folder"), std::string::npos)
            << TLogFailures::LastError();
    }
    // And at the first line of a run.
    testsupport::TempDir next;
    testsupport::WriteFileText(next.path() / "audit", "not a folder");
    runreport::TCycleReport nextRun(next.withSeparator());
    TLogFailures::BeginPeriod();
    nextRun.Audit(d, ok);
    EXPECT_NE(TLogFailures::LastError().find("Cannot create folder"), std::string::npos)
        << TLogFailures::LastError();
    TLogFailures::BeginPeriod();
}

TEST(LogFailure, UsersAreStillSynchronisedAndTheRunSaysSo) {
    ServiceEnvironment env;
    env.WriteSettings();
    // Today's log file (and tomorrow's, should the run cross midnight) cannot be opened.
    fs::create_directories(env.ServiceFolder() / "logs" / ("log_" + Today() + ".log"));
    fs::create_directories(env.ServiceFolder() / "logs" /
                           ("log_" + DayName(std::time(nullptr) + 86400) + ".log"));

    ServiceProcess p({"--run-once"}, Env(env));
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(env.bs2->Users().size(), 6u);
    EXPECT_NE(p.Errors().find("the log cannot be written"), std::string::npos) << p.Errors();
    auto status = StatusOf(env);
    ASSERT_TRUE(status);
    EXPECT_NE(Text(*status, "log_error").find("log_"), std::string::npos) << Text(*status, "log_error");
    EXPECT_EQ(Text(*status, "last_run.outcome"), "completed");
}

// A lock file that cannot be opened refuses the cycle with a sentence of its own, and a cycle
// already in progress is said at once by a second --run-once, before it writes anything.
TEST(RunLock, NoCycleWithoutTheLockAndNoneBesideAnother) {
    ServiceEnvironment env;
    env.WriteSettings();
    const fs::path lock = env.ServiceFolder() / "bbdd.db3.lock";
    // A link, never followed; where the system makes none (Wine), a folder in the file's place.
    if (!testsupport::MakeSymlink(env.ServiceFolder() / "elsewhere", lock))
        fs::create_directory(lock);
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

} // namespace
