#include "SyncFixture.h"

#include "Generics/APIRegistry.h"
#include "Generics/Parameters.h"
#include "tools/vorlan-sim/VorlanSim.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

using namespace synctest;

namespace {

const std::string kAna =
    Emp("12345678Z", "Ana", "Ruiz", "Pérez", "ACME S.L.", {{"01/03/2025", "Fin de obra"}});
// The journal stores an employee as one text: id, names, company, then date and reason, joined
// with no separator. A changed cut date therefore gives a record the journal does not know.
const std::string kAnaRecord = "12345678ZAnaRuizPérezACME S.L.01/03/2025Fin de obra";
const std::string kJoan = Emp("X1234567L", "Joan", "Puig", "Soler", "Beta Serveis", {{"15/06/2025", "Fin"}});
const std::string kJoanRecord = "X1234567LJoanPuigSolerBeta Serveis15/06/2025Fin";
const std::string kPere = Emp("Y7654321M", "Pere", "Vila", "Roca", "ACME S.L.",
                              {{"01/01/2024", "Alta"}, {"10/01/2024", "Trabajador inactivo"}});
// Pere has two entries, and his record takes the later one: 10/01/2024 with the inactive reason,
// which makes the sync delete him rather than write him.
const std::string kPereRecord = "Y7654321MPereVilaRocaACME S.L.10/01/2024Trabajador inactivo";
const std::string kMarta = Emp("Z1111111H", "Marta", "Soler", "Gil", "ACME S.L.", {{"01/09/2025", "Fin"}});
const std::string kMartaRecord = "Z1111111HMartaSolerGilACME S.L.01/09/2025Fin";
// Opens the log line of an error that ends the run; failures of a single employee are logged
// without it.
const std::string kErrorPrefix = "\"for JV in JA do\" ERROR: ";
const std::string kEndLine = "VORLAN to BS2: Fi Timer\r\n";

// The request gets no reply. The path is given without the leading /api/, may end in * to match a
// prefix, and count limits how many requests are hit; -1 sets no limit.
bs2sim::Fault Drop(const std::string &method, const std::string &path, int count = -1) {
    bs2sim::Fault f;
    f.method = method;
    f.path = path;
    f.drop = true;
    f.count = count;
    return f;
}

// HTTP status and reply code are set apart because the client reads both: for a deletion, a 400
// with code 999 is logged as "999 injected", a 500 as HTTPProtocolError:500.
bs2sim::Fault Status(const std::string &method, const std::string &path, int status, const std::string &code,
                     int count = -1) {
    bs2sim::Fault f;
    f.method = method;
    f.path = path;
    f.status = status;
    f.code = code;
    f.message = "injected";
    f.count = count;
    return f;
}

bs2sim::SimUser User(const std::string &id) {
    bs2sim::SimUser u;
    u.userId = id;
    u.name = "someone";
    return u;
}

using Faults = SyncRun;

TEST_F(Faults, BioStarDownAtLoginEndsTheRunWithTheTransportError) {
    sim.Stop();
    Run(List({kAna}));
    ASSERT_EQ(lines.size(), 1u) << AllLines();
    EXPECT_EQ(lines[0].rfind(kErrorPrefix, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), kErrorPrefix.size());
    EXPECT_EQ(lines[0].find("Error Login"), std::string::npos) << lines[0];
    // The journal file is still zero bytes: the login comes before the first write to it.
    EXPECT_EQ(std::filesystem::file_size(journalFile), 0u);
}

TEST_F(Faults, TheBioStarTimeOutSettingLimitsEveryRequest) {
    TAPIRegistry::SetInteger(AppConfFolder, "bs2-api-timeout", 0);
    Run(List({kAna}));
    EXPECT_EQ(lines,
              std::vector<std::string>{kErrorPrefix +
                                       "The settings value \"bs2-api-timeout\" must be 1 or more (it is 0)"});

    // A server that stops answering: each of the login's three attempts ends after one second.
    TAPIRegistry::SetInteger(AppConfFolder, "bs2-api-timeout", 1);
    bs2sim::Fault hung;
    hung.path = "login";
    hung.delay = std::chrono::seconds(60);
    sim.AddFault(hung);
    Run(List({kAna}));
    ASSERT_EQ(lines.size(), 1u) << AllLines();
    EXPECT_EQ(lines[0].rfind(kErrorPrefix + "Operation timed out: no data moved for ", 0), 0u) << lines[0];
    // The setting is in seconds and the message in milliseconds: 1 becomes 1000.
    EXPECT_NE(lines[0].find("(limit 1000)"), std::string::npos) << lines[0];
    EXPECT_EQ(sim.Requests().size(), 3u);
    EXPECT_EQ(api.ConsecutiveTransportFailures(), 3);
    sim.Stop(); // cuts the held replies short
}

TEST_F(Faults, A500OnOnePutFallsBackToCreationAndTheRunGoesOn) {
    Run(List({kAna, kJoan}));
    // The bulk update fails as a whole: each user is written on its own, and Ana's write fails too.
    sim.AddFault(Status("PUT", "users/bulk", 500, "500", 1));
    sim.AddFault(Status("PUT", "users/12345678Z", 500, "500", 1));
    Run(List({kAna, kJoan}));
    // The write failed as an error: the user is created instead, which the server refuses.
    EXPECT_TRUE(
        ContainsInOrder(lines, {"READ=12345678Z / Ana Ruiz Pérez / ACME S.L. / 01/03/2025 / Fin de obra"}));
    ASSERT_EQ(LinesStartingWith("Error creating user 12345678Z: 202 ").size(), 1u) << AllLines();
    EXPECT_TRUE(LinesStartingWith("REDATED: id:12345678Z").empty());
    EXPECT_EQ(LinesStartingWith("REDATED: id:X1234567L").size(), 1u) << AllLines();
    EXPECT_EQ(counters, (TCounters{0, 0, 2}));
    EXPECT_EQ(lines.back(), kEndLine);
    EXPECT_EQ(ReadJournal(journalFile), (std::vector<TJournalRow>{{kAnaRecord, 1}, {kJoanRecord, 1}}));
}

TEST_F(Faults, DroppedReadsAreSentAgainAndCostNoEmployee) {
    sim.AddGroup("Externos", 1);
    // Two drops: the client tries a request once more on a fresh connection when a kept-alive
    // one dies before the reply; its own retry then gets the answer.
    sim.AddFault(Drop("GET", "users/12345678Z", 2));
    Run(List({kAna, kJoan}));
    // The server's answer to the retried read: no such user, so she is created.
    EXPECT_EQ(LinesStartingWith("INSERTED: id:12345678Z").size(), 1u) << AllLines();
    EXPECT_EQ(LinesStartingWith("INSERTED: id:X1234567L").size(), 1u) << AllLines();
    EXPECT_EQ(lines.back(), kEndLine);

    // The group search is a POST but only reads, so it is repeated after a drop just as a GET is.
    sim.AddFault(Drop("POST", "v2/user_groups/search", 2));
    Run(List({kAna, kJoan}));
    EXPECT_EQ(LinesStartingWith("REDATED: ").size(), 2u) << AllLines();
    EXPECT_TRUE(LinesStartingWith("Error").empty()) << AllLines();
    EXPECT_EQ(counters, (TCounters{0, 0, 2}));
}

// A deletion that fails never ends the run: a user already gone is absent, any other failure is
// logged and counted as refused, and the next employee is handled.
TEST_F(Faults, AFailedDeletionIsLoggedAndTheRunGoesOn) {
    struct Case {
        const char *name;
        bs2sim::Fault fault;
        const char *line; // a trailing "*" matches a prefix
        bool absent;
        syncrun::TApplied::TResult result;
    };
    const Case cases[] = {
        {"dropped", Drop("DELETE", "users*"), "Error Deleting Y7654321M: *", false,
         syncrun::TApplied::TResult::Failed},
        {"server error", Status("DELETE", "users*", 500, "500"),
         "Error Deleting Y7654321M: HTTPProtocolError:500", false, syncrun::TApplied::TResult::Refused},
        {"refused", Status("DELETE", "users*", 400, "999"), "Error Deleting Y7654321M: 999 injected", false,
         syncrun::TApplied::TResult::Refused},
        {"not found", Status("DELETE", "users*", 400, "201"), "ABSENT: id:Y7654321M", true,
         syncrun::TApplied::TResult::Ok},
        {"no such path", Status("DELETE", "users*", 404, "404"), "ABSENT: id:Y7654321M", true,
         syncrun::TApplied::TResult::Ok},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string next = "Q100000" + std::to_string(++n);
        sim.ClearFaults();
        sim.PutUser(User("Y7654321M"));
        sim.AddFault(c.fault);
        std::vector<std::pair<std::string, syncrun::TApplied>> applied;
        syncrun::TRunOptions options;
        options.onApplied = [&](const syncrun::TDecision &d, const syncrun::TApplied &a) {
            applied.emplace_back(d.Nif(), a);
        };
        Run(List({kPere, Emp(next, "Joan", "Puig", "Soler", "Beta Serveis", {{"15/06/2025", "Fin"}})}), true,
            options);
        const std::string want = c.line;
        const bool prefix = want.back() == '*';
        EXPECT_EQ(LinesStartingWith(prefix ? want.substr(0, want.size() - 1) : want).size(), 1u)
            << AllLines();
        EXPECT_TRUE(LinesStartingWith("DELETED ").empty()) << AllLines();
        EXPECT_EQ(LinesStartingWith("INSERTED: id:" + next).size(), 1u) << AllLines();
        EXPECT_EQ(lines.back(), kEndLine);
        EXPECT_EQ(outcome.state, syncrun::TRunState::Completed) << outcome.message;
        EXPECT_EQ(outcome.counts.deleteRefused, c.absent ? 0 : 1);
        EXPECT_EQ(outcome.counts.absent, c.absent ? 1 : 0);
        EXPECT_EQ(outcome.counts.created, 1);
        ASSERT_EQ(applied.size(), 2u);
        EXPECT_EQ(applied[0].first, "Y7654321M");
        EXPECT_EQ(applied[0].second.result, c.result);
        EXPECT_EQ(std::string(outcome.OutcomeName()), c.absent ? "completed" : "completed_with_errors");
    }
}

TEST_F(Faults, AStopRequestBetweenTwoEmployeesEndsTheRunAsAFailureDoesAndTheNextRunMendsIt) {
    Run(List({kAna, kMarta}));
    ASSERT_EQ(ReadJournal(journalFile), (std::vector<TJournalRow>{{kAnaRecord, 1}, {kMartaRecord, 1}}));
    sim.PutUser(User("Y7654321M"));
    sim.ClearRequests();

    // Asked between two employees: it stops once the first of the list has been written again
    // (one request at a time, so that nothing else is in flight then).
    TAPIRegistry::SetInteger(AppConfFolder, "bs2-connections", 1);
    syncrun::TRunOptions options;
    options.stopRequested = [&] {
        for (const auto &r : sim.Requests())
            if (r.method == "PUT")
                return true;
        return false;
    };
    Run(List({kAna, kPere, kJoan}), true, options);
    EXPECT_EQ(outcome.state, syncrun::TRunState::Stopped);
    EXPECT_EQ(std::string(outcome.OutcomeName()), "failed");
    EXPECT_EQ(outcome.message, "Stopped on request before employee 2 of 3");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kErrorPrefix + outcome.message) << AllLines();
    EXPECT_EQ(LinesStartingWith("REDATED: id:12345678Z").size(), 1u) << AllLines();
    EXPECT_TRUE(LinesStartingWith(" New or Updated:").empty());
    // Nothing was cleaned: Marta's row stays unseen, Pere's and Joan's were never written.
    EXPECT_EQ(ReadJournal(journalFile), (std::vector<TJournalRow>{{kAnaRecord, 1}, {kMartaRecord, 0}}));
    EXPECT_TRUE(journal.connectat()); // left for the next run to replace
    EXPECT_TRUE(sim.FindUser("Y7654321M").has_value());
    EXPECT_FALSE(sim.FindUser("X1234567L").has_value());
    EXPECT_EQ(sim.SessionCount(), 0u); // logged out all the same

    Run(List({kAna, kPere, kJoan}));
    EXPECT_EQ(lines.back(), kEndLine) << AllLines();
    EXPECT_EQ(outcome.state, syncrun::TRunState::Completed);
    EXPECT_EQ(counters, (TCounters{1, 1, 1}));
    EXPECT_FALSE(sim.FindUser("Y7654321M").has_value());
    ASSERT_TRUE(sim.FindUser("X1234567L").has_value());
    EXPECT_EQ(GroupNameOf(sim.FindUser("X1234567L")->groupId), "Beta Serveis");
    EXPECT_EQ(ReadJournal(journalFile),
              (std::vector<TJournalRow>{{kAnaRecord, 1}, {kJoanRecord, 1}, {kPereRecord, 1}}));
    EXPECT_FALSE(journal.connectat());
}

TEST_F(Faults, JournalQueryThatCannotRunEndsTheRun) {
    {
        SQLite::Database db(journalFile.string(), SQLite::OPEN_READWRITE);
        // A view in place of the table: the check finds no table, the creation fails, and the
        // existence query cannot read the view's missing source.
        db.exec("CREATE TABLE gone(dades VARCHAR(255),llegit INTEGER)");
        db.exec("CREATE VIEW last_query AS SELECT dades, llegit FROM gone");
        db.exec("DROP TABLE gone");
    }
    Run(List({kAna}));
    ASSERT_FALSE(lines.empty());
    // The failed reset of the seen marks is logged and passed over; the run ends at the later
    // query for Ana's record.
    EXPECT_EQ(LinesStartingWith(" --> D.B. last_queri set llegit=0 -> FAILED: ").size(), 1u) << AllLines();
    EXPECT_EQ(lines.back().rfind(kErrorPrefix, 0), 0u) << AllLines();
    EXPECT_NE(lines.back().find("gone"), std::string::npos) << lines.back();
    EXPECT_FALSE(sim.FindUser("12345678Z").has_value());
}

TEST_F(Faults, SettingsFolderThatCannotBeOpenedReachesTheCaller) {
    testsupport::PointSettingsStoreAtAnUnopenableRoot(dir.path()); // restored by the fixture
    TVorlanToBS2 sync(api, journal);
    std::vector<std::string> got;
    auto doc = json::Parse(List({kAna}));
    try {
        sync.UpgradeBiostar2(doc.get(), dir.withSeparator(), [&](const std::string &l) { got.push_back(l); });
        FAIL() << "the run went on without its settings";
    } catch (const std::exception &e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error opening ", 0), 0u) << e.what();
    }
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(sim.Requests().empty());
}

TEST_F(Faults, RefusedLogoutEndsTheRunAfterTheSummary) {
    sim.AddFault(Status("POST", "logout", 400, "10"));
    Run(List({kAna}));
    // Guards the subtractions below: the size is unsigned, and with fewer than three lines size -
    // 3 would wrap round.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], " New or Updated: 1 / Deleted: 0 / Repeated: 0");
    EXPECT_EQ(lines[lines.size() - 2], kEndLine);
    // The end line need not be the last: the logout error follows it, and the journal is closed
    // all the same.
    EXPECT_EQ(lines.back(), kErrorPrefix + "Error Logout");
    EXPECT_FALSE(journal.connectat());
}

TEST_F(Faults, ListThatIsMissingOrNotAnArrayEndsTheRunAndKeepsTheJournal) {
    Run(List({kAna}));
    RunOn(nullptr);
    EXPECT_EQ(lines.back(), kErrorPrefix + "The employee list is missing");
    auto obj = json::Parse("{\"Employees\":[]}");
    RunOn(obj.get());
    EXPECT_EQ(lines.back(), kErrorPrefix + "The employee list is not an array");
    EXPECT_TRUE(LinesStartingWith(" New or Updated:").empty());
    // Marked unseen but not deleted: the next complete run decides.
    EXPECT_EQ(ReadJournal(journalFile), (std::vector<TJournalRow>{{kAnaRecord, 0}}));
    Run(List({kAna}));
    // The row kept at 0 still counts as known: Ana is repeated, not new, and her mark returns to
    // 1.
    EXPECT_EQ(counters, (TCounters{0, 0, 1}));
    EXPECT_EQ(ReadJournal(journalFile), (std::vector<TJournalRow>{{kAnaRecord, 1}}));
}

TEST_F(Faults, SessionEndedByTheServerDamagesNothing) {
    Run(List({kAna}));
    // After the login every request is refused as with a timed-out session.
    bs2sim::Fault ended = Status("", "", 401, "11");
    ended.skip = 1;
    sim.AddFault(ended);
    Run(List({kAna}));
    // The users list cannot be read (the new login is refused), nor her user after it: she is left
    // as she is, neither written nor created.
    EXPECT_TRUE(ContainsInOrder(
        lines,
        {"USERS: BioStar 2 refused its users list (The session ended and a new login was refused: 11 "
         "injected): the 1 users are read one by one",
         "SKIPPED: employee 1 (12345678Z / Ana Ruiz Pérez / ACME S.L.): the user could not be read (11 "
         "injected)",
         " New or Updated: 0 / Deleted: 0 / Repeated: 0", kEndLine, kErrorPrefix + "Error Logout"}));
    EXPECT_TRUE(LinesStartingWith("INSERTED:").empty());
    EXPECT_TRUE(LinesStartingWith("REDATED:").empty());
    for (const auto &r : RequestLines())
        EXPECT_TRUE(r.rfind("PUT", 0) != 0 && r != "POST /api/users" && r != "POST /api/user_groups") << r;
    ASSERT_TRUE(sim.FindUser("12345678Z").has_value());
    EXPECT_EQ(GroupNameOf(sim.FindUser("12345678Z")->groupId), "ACME S.L.");
}

} // namespace

namespace {

// The server ends every session three times during one run: each time the client logs in again
// and repeats the refused request, so the run writes every user and deletes every inactive one.
TEST_F(Faults, SessionsEndedMidRunAreRenewedAndEveryUserIsWritten) {
    const auto employees = vorlansim::GenerateEmployees(40, 4, 5);
    std::string list = "[";
    std::set<std::string> active, inactive;
    for (const auto &e : employees) {
        list += (list.size() > 1 ? "," : "") + vorlansim::EmployeeJson(e);
        const bool gone = e.datesCortsCenters.back().reason == vorlansim::kInactiveReason;
        (gone ? inactive : active).insert(e.nif);
        if (gone)
            sim.PutUser(User(e.nif)); // a worker who still has access until this run
    }
    list += "]";
    ASSERT_GE(inactive.size(), 2u);
    // Every leaver goes in this run: the brake's share limit is not what is tested here.
    TAPIRegistry::SetInteger(AppConfFolder, "delete-brake-percent", 0);
    auto doc = json::Parse(list);
    ASSERT_TRUE(doc);

    // One request at a time, each creation taking a while; the session ends, each time for good,
    // as the 5th, 12th and 20th user is created (of some thirty).
    TAPIRegistry::SetInteger(AppConfFolder, "bs2-connections", 1);
    bs2sim::Fault slow;
    slow.method = "POST";
    slow.path = "users";
    slow.delay = std::chrono::milliseconds(15);
    sim.AddFault(slow);
    std::atomic<bool> done{false};
    std::thread expirer([&] {
        auto creations = [&] {
            size_t n = 0;
            for (const auto &r : sim.Requests())
                n += r.method == "POST" && r.path == "/api/users";
            return n;
        };
        for (size_t at : {size_t{5}, size_t{12}, size_t{20}}) {
            if (!testsupport::WaitUntil([&] { return done || creations() >= at; },
                                        std::chrono::seconds(20)) ||
                done)
                return;
            sim.ExpireSessions();
        }
    });
    TVorlanToBS2 sync(api, journal);
    sync.UpgradeBiostar2(doc.get(), dir.withSeparator(),
                         [&](const std::string &line) { lines.push_back(line); });
    done = true;
    expirer.join();
    EXPECT_EQ(api.SessionRenewals(), 3) << AllLines();
    EXPECT_TRUE(LinesStartingWith("Error").empty()) << AllLines();
    EXPECT_TRUE(LinesStartingWith(kErrorPrefix).empty()) << AllLines();
    EXPECT_EQ(lines.back(), kEndLine) << AllLines();
    for (const auto &nif : active)
        EXPECT_TRUE(sim.FindUser(nif).has_value()) << nif << " was not written";
    for (const auto &nif : inactive)
        EXPECT_FALSE(sim.FindUser(nif).has_value()) << nif << " kept its access";
    EXPECT_EQ(sync.NewOrUpdated(), static_cast<int32_t>(active.size()));
    EXPECT_EQ(sync.Deleted(), static_cast<int32_t>(inactive.size()));
}

} // namespace

namespace {

// An update refused with a server error is tried as a create, which the server refuses as the user
// exists: what the audit gets names the update and what the server said to it.
TEST_F(Faults, AnUpdateRefusedThenTriedAsACreateIsReportedAsTheRefusedUpdate) {
    Run(List({kAna}));
    ASSERT_EQ(outcome.counts.created, 1) << AllLines();
    // The bulk update fails, and so does the user's own write that follows it.
    sim.AddFault(Status("PUT", "users/*", 500, "99", 2));
    std::vector<syncrun::TApplied> applied;
    syncrun::TRunOptions options;
    options.onApplied = [&](const syncrun::TDecision &, const syncrun::TApplied &a) { applied.push_back(a); };
    Run(List({Emp("12345678Z", "Ana", "Ruiz", "Pérez", "ACME S.L.", {{"01/05/2025", "Fin de obra"}})}), true,
        options);
    ASSERT_EQ(applied.size(), 1u) << AllLines();
    const syncrun::TApplied &a = applied[0];
    EXPECT_EQ(a.action, syncrun::TAction::Update);
    EXPECT_EQ(a.result, syncrun::TApplied::TResult::Refused);
    EXPECT_EQ(a.code, "500");
    EXPECT_EQ(
        a.message.rfind("PUT users/12345678Z answered HTTP 500: 99 injected; then tried as a create: ", 0),
        0u)
        << a.message;
    EXPECT_EQ(outcome.counts.writeRefused, 1);
    EXPECT_EQ(outcome.counts.created, 0);
}

} // namespace
