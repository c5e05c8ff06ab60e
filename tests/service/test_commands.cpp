// plan, explain and sync --only on the real program, against both simulators.
#include "Generics/APIRegistry.h"
#include "Generics/Json.h"
#include "Generics/Parameters.h"
#include "Generics/PrivateFile.h"
#include "Generics/StrUtils.h"
#include "service/CrashSupport.h"
#include "service/ServiceFixture.h"
#include "sync/StatusFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <ctime>

using namespace std::chrono_literals;
using servicetest::ServiceEnvironment;
using servicetest::ServiceProcess;
namespace fs = std::filesystem;

namespace {

// The registry root makes the child read the settings this test process writes, so a TAPIRegistry
// call in a test takes effect in the next Program; LC_ALL=C keeps the child's messages independent
// of the machine's locale.
std::map<std::string, std::string> Env(const ServiceEnvironment &env) {
    return {{"BS2_VORLAN_REGISTRY_ROOT", env.RegistryRoot().string()}, {"LC_ALL", "C"}};
}

// What one finished run leaves: the tests below expect 0 for done, 1 for an error and 3 when
// deletions were held.
struct Result {
    int status;
    std::string out;
    std::string err;
};

Result Program(const ServiceEnvironment &env, const std::vector<std::string> &args) {
    ServiceProcess p(args, Env(env));
    Result r;
    r.status = p.Wait();
    r.out = p.Output();
    r.err = p.Errors();
    return r;
}

// Every file below a folder with a digest of its text, for "nothing changed" checks. SQLite's
// side files of a reader (-wal, -shm) are not the journal's content.
std::map<std::string, size_t> Files(const fs::path &root) {
    // A sorted map keyed by relative path, so two snapshots compare equal whatever order the
    // directory walk used. The hashes need to agree only within this process, which is all
    // std::hash promises.
    std::map<std::string, size_t> files;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(e.path(), root).string();
        const bool side = name.size() > 4 && (name.ends_with("-wal") || name.ends_with("-shm"));
        if (e.is_regular_file() && !side)
            files[name] = std::hash<std::string>{}(testsupport::ReadFileText(e.path()));
    }
    return files;
}

// The second list: employee 0's cut date moved, employee 1 inactive, the rest unchanged.
struct Installed {
    ServiceEnvironment env;
    // Must equal the list the simulator serves by itself, since the first run happens before
    // SetEmployees. The constructor then makes it seven: employee 0 to update, 1 to delete, 2 to 5
    // to redate and the added 6 to create.
    std::vector<vorlansim::Employee> list = vorlansim::GenerateEmployees(6, 2, 7);
    // The order matters: settings before the program starts, then a whole run to fill BioStar 2
    // and the journal, and only then the changed list, which the next command compares with them.
    Installed() {
        env.WriteSettings();
        ServiceProcess first({"--run-once"}, Env(env));
        // EXPECT and not ASSERT, because an ASSERT macro returns from the function and does not
        // compile in a constructor.
        EXPECT_EQ(first.Wait(), 0);
        list[0].datesCortsCenters.push_back({"30/06/2029", "Fin de obra"});
        list[1].datesCortsCenters.push_back({"15/01/2029", vorlansim::kInactiveReason});
        list.push_back(vorlansim::GenerateEmployees(1, 1, 99)[0]);
        env.vorlan->SetEmployees(list);
        // Drops the first run's requests, so a test sees only those its own commands cause.
        env.bs2->ClearRequests();
    }
};

// Records the service folder, the settings and the state of BioStar 2, runs plan in both output
// forms, then compares all three and checks that each request was a read.
TEST(PlanCommand, ShowsTheCycleAndChangesNothing) {
    Installed in;
    const auto files = Files(in.env.ServiceFolder());
    const auto settings = Files(in.env.RegistryRoot());
    const std::string state = crashtest::Bs2State(*in.env.bs2);

    Result json = Program(in.env, {"plan", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    auto doc = json::Parse(json.out);
    ASSERT_TRUE(doc) << json.out;
    EXPECT_EQ((*doc)["employees"].GetInt(), 7);
    EXPECT_EQ((*doc)["counts"]["update"].GetInt(), 1);
    EXPECT_EQ((*doc)["counts"]["delete"].GetInt(), 1);
    EXPECT_EQ((*doc)["counts"]["create"].GetInt(), 1);
    // Employees 2 to 5: seven entries less one update, one deletion and one creation.
    EXPECT_EQ((*doc)["counts"]["redate"].GetInt(), 4);
    ASSERT_EQ((*doc)["actions"].Size(), 7u);
    const auto &first = (*doc)["actions"][0];
    EXPECT_EQ(json::ValueText(first["nif"]), in.list[0].nif);
    EXPECT_EQ(json::ValueText(first["action"]), "update");
    // The cut date 30/06/2029, given as day, month and year, comes out as midnight UTC.
    EXPECT_EQ(json::ValueText(first["after"]["expiry"]), "2029-06-30T00:00:00.000Z");
    EXPECT_TRUE((*doc)["actions"][1]["after"].IsNull());

    Result table = Program(in.env, {"plan"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("Totals: create 1, update 1, redate 4, delete 1, absent 0, skip 0, protected 0"),
              std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find("expiry: "), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("no change"), std::string::npos) << table.out;

    for (const auto &r : in.env.bs2->Requests()) {
        // Login, logout and the group search are sent as POST but alter no user or group, so they
        // count as reads.
        const bool read = r.method == "GET" || r.path == "/api/login" || r.path == "/api/logout" ||
                          r.path == "/api/v2/user_groups/search";
        EXPECT_TRUE(read) << r.method << " " << r.path;
    }
    EXPECT_EQ(crashtest::Bs2State(*in.env.bs2), state);
    EXPECT_EQ(Files(in.env.ServiceFolder()), files); // journal, logs and status untouched
    EXPECT_EQ(Files(in.env.RegistryRoot()), settings);
}

TEST(ExplainCommand, NewUnchangedAndInactiveEmployees) {
    Installed in;
    struct Case {
        std::string nif;
        std::vector<std::string> says;
    };
    // Employee 1 was handled by the first run, yet the journal does not hold it: the question is
    // about the present record with its new cut date, not about the nif alone.
    const Case cases[] = {
        {in.list[6].nif, {"Journal: does not hold", "BioStar 2: no user", "Decision: create."}},
        {in.list[2].nif,
         {"Journal: holds", "BioStar 2: user " + in.list[2].nif, " / Externos / ", "Decision: redate."}},
        {in.list[1].nif,
         {"15/01/2029  Trabajador inactivo", "(an inactive worker)", "Decision: delete.",
          "Journal: does not hold"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nif);
        Result r = Program(in.env, {"explain", c.nif});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto &s : c.says)
            EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    }
    Result unknown = Program(in.env, {"explain", "00000000T"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("not in the VORLAN list: 00000000T"), std::string::npos) << unknown.err;
}

// A nif listed twice: one decision, from the element the run handles (the latest cut date).
TEST(PlanCommand, ANifListedTwiceIsDecidedOnceFromItsLatestEntry) {
    Installed in;
    // The copy is the inactive one and goes to the front, so a program that took the first entry,
    // or any inactive one, would decide delete for employee 2.
    auto older = in.list[2];
    older.datesCortsCenters = {{"02/01/2024", vorlansim::kInactiveReason}};
    auto list = in.list;
    list.insert(list.begin(), older);
    in.env.vorlan->SetEmployees(list);

    Result table = Program(in.env, {"plan"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("(listed 2 times: the latest entry)"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("delete 1,"), std::string::npos) << "only employee 1's deletion\n" << table.out;
    Result explain = Program(in.env, {"explain", older.nif});
    ASSERT_EQ(explain.status, 0) << explain.err;
    // The copy is element 1, so employee 2, third in the old list, is now fourth of eight.
    EXPECT_NE(explain.out.find("(element 4 of 8 in the VORLAN list)"), std::string::npos) << explain.out;
    EXPECT_NE(explain.out.find("Decision: redate."), std::string::npos) << explain.out;
    EXPECT_NE(explain.out.find("Listed 2 times"), std::string::npos) << explain.out;
    EXPECT_EQ(explain.out.find("02/01/2024"), std::string::npos) << explain.out;
}

TEST(SyncCommand, OneEmployeeNowAndBadInputChangesNothing) {
    Installed in;
    const std::string moved = in.list[0].nif;
    const auto before = crashtest::ReadJournal(in.env.ServiceFolder() / "bbdd.db3");

    // An unknown nif, and an unreachable BioStar 2: a clear error, nothing changed.
    const auto files = Files(in.env.ServiceFolder());
    Result unknown = Program(in.env, {"sync", "--only", moved, "--only", "00000000T"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("not in the VORLAN list: 00000000T; nothing was changed"), std::string::npos)
        << unknown.err;
    EXPECT_TRUE(in.env.bs2->Requests().empty());
    const std::string url = in.env.bs2->BaseUrl();
    TAPIRegistry::SetString(AppConfFolder, "bs2-api-url", "http://127.0.0.1:1/api/");
    Result down = Program(in.env, {"plan"});
    EXPECT_EQ(down.status, 1);
    EXPECT_NE(down.err.find("BS2_VORLAN plan: "), std::string::npos) << down.err;
    TAPIRegistry::SetString(AppConfFolder, "bs2-api-url", url);

    Result r = Program(in.env, {"sync", "--only", moved});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("START sync --only " + moved), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("UPDATED: id:" + moved), std::string::npos) << r.out;
    std::vector<std::string> writes;
    for (const auto &q : in.env.bs2->Requests())
        if (q.method == "PUT" || q.method == "DELETE" || (q.method == "POST" && q.path == "/api/users"))
            writes.push_back(q.method + " " + q.path + (q.method == "PUT" ? " " + q.body : ""));
    // One write, of one user.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].rfind(
                  "PUT /api/users/bulk {\"UserCollection\":{\"rows\":[{\"user_id\":\"" + moved + "\"", 0),
              0u)
        << writes[0];
    EXPECT_EQ(writes[0].find("},{"), std::string::npos) << writes[0];
    EXPECT_EQ(in.env.bs2->FindUser(moved)->expiry, dt::Make(2029, 6, 30));
    // One row more (the moved record), every other row as it was.
    auto after = crashtest::ReadJournal(in.env.ServiceFolder() / "bbdd.db3");
    EXPECT_EQ(after.size(), before.size() + 1);
    for (const auto &row : before)
        EXPECT_NE(std::find(after.begin(), after.end(), row), after.end()) << row.first;
    EXPECT_NE(in.env.LogText().find(" - END sync --only " + moved + "\r\n"), std::string::npos);
    EXPECT_TRUE(in.env.bs2->FindUser(in.list[1].nif).has_value()); // not in the selection
}

} // namespace

namespace {

Result Program(const ServiceEnvironment &env, const std::vector<std::string> &args,
               const std::string &input) {
    ServiceProcess p(args, Env(env), input);
    Result r;
    r.status = p.Wait();
    r.out = p.Output();
    r.err = p.Errors();
    return r;
}

// A status that names a live process of another program as running (an id reused since) does not
// hold sync --only back; the lock decides.
TEST(SyncOnly, AStatusNamingAnotherProgramsProcessDoesNotBlockIt) {
    Installed in;
    runreport::TServiceStatus running;
    running.state = "running";
    running.pid = 1;
    privatefile::WriteAtomically((in.env.ServiceFolder() / "status.json").string(),
                                 runreport::StatusJson(running));
    Result r = Program(in.env, {"sync", "--only", in.list[0].nif});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("in progress"), std::string::npos) << r.err;
}

// A run whose deletions exceed a limit deletes nobody and says so; "brake release" shows whom it
// held, asks, and lets the next cycle delete them, once; "brake cancel" withdraws it before.
TEST(BrakeCommand, AHeldRunExitsThreeAndAConfirmedReleaseLetsTheNextCycleDelete) {
    Installed in;
    // One deletion in a list of seven is above 10 % once the minimum is 1.
    TAPIRegistry::SetInteger(AppConfFolder, "delete-brake-percent", 10);
    TAPIRegistry::SetInteger(AppConfFolder, "delete-brake-min", 1);
    const std::string leaver = in.list[1].nif;
    const fs::path release = in.env.ServiceFolder() / "brake-release.json";
    const std::string line =
        "BRAKE: 1 deletions held (limit 0: delete-brake-count 50, delete-brake-percent 10% "
        "of 7 employees, delete-brake-min 1)";

    Result plan = Program(in.env, {"plan"});
    ASSERT_EQ(plan.status, 0) << plan.err;
    EXPECT_NE(plan.out.find(line), std::string::npos) << plan.out;
    Result explain = Program(in.env, {"explain", leaver});
    EXPECT_NE(explain.out.find("Decision: held."), std::string::npos) << explain.out;
    Result early = Program(in.env, {"brake", "release", "--yes"});
    EXPECT_EQ(early.status, 1);
    EXPECT_NE(early.err.find("the last run held no deletions"), std::string::npos) << early.err;

    Result held = Program(in.env, {"--run-once"});
    EXPECT_EQ(held.status, 3) << held.out << held.err;
    EXPECT_TRUE(in.env.bs2->FindUser(leaver));
    auto status = json::Parse(testsupport::ReadFileText(in.env.ServiceFolder() / "status.json"));
    ASSERT_TRUE(status);
    const auto &last = (*status)["last_run"];
    EXPECT_EQ(last["delete_held"].GetInt(), 1);
    EXPECT_EQ(last["deleted"].GetInt(), 0);
    EXPECT_EQ(last["updated"].GetInt(), 1); // the rest of the run went on
    EXPECT_TRUE(last["brake"]["held"].GetBool());
    EXPECT_EQ(last["brake"]["limit"].GetInt(), 0);
    ASSERT_EQ(last["brake"]["held_users"].Size(), 1u);
    EXPECT_EQ(std::string(last["brake"]["held_users"][0]["nif"].GetString()), leaver);
    Result shown = Program(in.env, {"status"});
    EXPECT_EQ(shown.status, 3);
    EXPECT_NE(shown.out.find("Brake:         1 deletions held"), std::string::npos) << shown.out;

    // The held users as the plan's rows, then the question; anything but yes stores nothing.
    const std::string row = leaver + "   held      " + in.list[1].name;
    for (const char *answer : {"", "n\n", "maybe\n"}) {
        Result asked = Program(in.env, {"brake", "release"}, answer);
        EXPECT_EQ(asked.status, 1) << answer;
        EXPECT_NE(asked.out.find(row), std::string::npos) << asked.out;
        EXPECT_NE(asked.out.find("Release the 1 deletions held? The next refresh cycle"), std::string::npos)
            << asked.out;
        EXPECT_NE(asked.out.find("Nothing was released."), std::string::npos) << asked.out;
        EXPECT_FALSE(fs::exists(release));
    }
    Result brake = Program(in.env, {"brake", "status"});
    EXPECT_EQ(brake.status, 0) << brake.err;
    EXPECT_NE(brake.out.find(row), std::string::npos) << brake.out;
    EXPECT_NE(brake.out.find("Release:       none waiting"), std::string::npos) << brake.out;

    // Released, then withdrawn before the cycle: held again.
    Result yes = Program(in.env, {"brake", "release"}, "y\n");
    ASSERT_EQ(yes.status, 0) << yes.out << yes.err;
    EXPECT_NE(yes.out.find("Released: the next refresh cycle"), std::string::npos) << yes.out;
    EXPECT_TRUE(fs::exists(release));
    EXPECT_NE(Program(in.env, {"brake", "status"})
                  .out.find("Release:       waiting for the next refresh cycle: 1 users"),
              std::string::npos);
    Result cancel = Program(in.env, {"brake", "cancel"});
    EXPECT_EQ(cancel.status, 0) << cancel.err;
    EXPECT_EQ(cancel.out, "Withdrawn: the next refresh cycle holds the deletions again.\n");
    EXPECT_FALSE(fs::exists(release));
    Result again = Program(in.env, {"brake", "cancel"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "BS2_VORLAN brake cancel: no release is waiting; nothing to withdraw\n");
    EXPECT_EQ(Program(in.env, {"--run-once"}).status, 3);
    EXPECT_TRUE(in.env.bs2->FindUser(leaver));

    // Released for scripts: the next cycle deletes, and the release is used up.
    ASSERT_EQ(Program(in.env, {"brake", "release", "--yes"}).status, 0);
    Result explained = Program(in.env, {"explain", leaver});
    EXPECT_NE(explained.out.find("Decision: delete."), std::string::npos) << explained.out;
    Result next = Program(in.env, {"--run-once"});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_FALSE(in.env.bs2->FindUser(leaver));
    EXPECT_FALSE(fs::exists(release));
    EXPECT_EQ(Program(in.env, {"brake", "release", "--yes"}).status, 1);
}

} // namespace

namespace {

// history NIF on the audit trail the cycles of the real program wrote.
TEST(HistoryCommand, OneEmployeesLinesFromTheRunsAuditTrail) {
    Installed in;
    const std::string moved = in.list[0].nif;
    ServiceProcess second({"--run-once"}, Env(in.env));
    ASSERT_EQ(second.Wait(), 0) << second.Output() << second.Errors();

    Result r = Program(in.env, {"history", moved, "--dir", in.env.ServiceFolder().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    const auto lines = strutil::Split(r.out.substr(0, r.out.size() - 1), '\n');
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_THAT(lines[0], ::testing::HasSubstr(" UTC  create  ok       "));
    EXPECT_THAT(lines[1], ::testing::HasSubstr(" UTC  update  ok       expiry: "));
    EXPECT_THAT(lines[1], ::testing::HasSubstr(" -> 2029-06-30 00:00"));

    Result json = Program(
        in.env, {"history", moved, "--json", "--days", "1", "--dir", in.env.ServiceFolder().string()});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 2);
    EXPECT_EQ(json.out.rfind("{\"time\":", 0), 0u) << json.out;
}

} // namespace

namespace {

// dd/mm/yyyy of today plus `days`, in the machine's zone.
std::string CutIn(int days) {
    const dt::LocalTime l = dt::ToLocal(std::chrono::system_clock::now() + std::chrono::hours(24) * days);
    char text[16];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d", l.day, l.month, l.year);
    return text;
}

} // namespace

// A worker gone from the list is an orphan in the plan and in explain; report expiring lists the
// employees whose access ends soon; none of them changes anything.
TEST(ReportCommand, OrphansInPlanAndExplainAndTheExpiringListInEachForm) {
    Installed in;
    const std::string gone = in.list[2].nif;
    std::vector<vorlansim::Employee> list = in.list;
    list.erase(list.begin() + 2);
    list[3].datesCortsCenters = {{CutIn(4), "Falta ITA"}};
    const std::string soon = list[3].nif;
    in.env.vorlan->SetEmployees(list);
    const auto files = Files(in.env.ServiceFolder());
    const std::string state = crashtest::Bs2State(*in.env.bs2);

    Result explain = Program(in.env, {"explain", gone});
    ASSERT_EQ(explain.status, 0) << explain.err;
    EXPECT_NE(explain.out.find("not in the VORLAN list: an orphan"), std::string::npos) << explain.out;
    EXPECT_NE(explain.out.find("Decision: orphan (report)."), std::string::npos) << explain.out;
    Result nobody = Program(in.env, {"explain", "00000000T"});
    EXPECT_EQ(nobody.status, 1);
    EXPECT_NE(nobody.err.find("not in the VORLAN list: 00000000T"), std::string::npos) << nobody.err;

    Result planJson = Program(in.env, {"plan", "--json"});
    ASSERT_EQ(planJson.status, 0) << planJson.err;
    auto planDoc = json::Parse(planJson.out);
    ASSERT_TRUE(planDoc) << planJson.out;
    EXPECT_EQ((*planDoc)["counts"]["orphan"].GetInt(), 1);
    int orphans = 0;
    for (const auto &a : (*planDoc)["actions"].GetArray())
        if (json::ValueText(a["action"]) == "orphan") {
            ++orphans;
            EXPECT_EQ(json::ValueText(a["nif"]), gone);
            EXPECT_EQ(json::ValueText(a["orphan_action"]), "report");
        }
    EXPECT_EQ(orphans, 1);

    Result plan = Program(in.env, {"plan"});
    ASSERT_EQ(plan.status, 0) << plan.err;
    EXPECT_NE(plan.out.find(", orphan 1\n"), std::string::npos) << plan.out;
    EXPECT_THAT(plan.out, ::testing::ContainsRegex(gone + " +orphan "));

    Result text = Program(in.env, {"report", "expiring"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("Access ending within 14 days"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(soon), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Falta ITA"), std::string::npos) << text.out;

    Result csv = Program(in.env, {"report", "expiring", "--csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out.rfind("company,nif,name,expiry,days_left,cut_date,reason\r\n", 0), 0u) << csv.out;
    EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 2) << csv.out;

    Result json = Program(in.env, {"report", "expiring", "--days", "1", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    auto doc = json::Parse(json.out);
    ASSERT_TRUE(doc) << json.out;
    EXPECT_EQ((*doc)["days"].GetInt(), 1);
    EXPECT_EQ((*doc)["employees"].GetInt(), 0) << "four days away is beyond one";

    EXPECT_EQ(Files(in.env.ServiceFolder()), files);
    EXPECT_EQ(crashtest::Bs2State(*in.env.bs2), state);
}
