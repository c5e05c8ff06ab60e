// A run's bounds against servers and lists that fail it: a BioStar 2 server that stops answering,
// user reads that give no answer, hostile lists, nifs listed twice, damaged secrets, and VORLAN
// replies without a list.
#include "SyncFixture.h"

#include "Generics/APIRegistry.h"
#include "Generics/Crypt.h"
#include "Generics/Parameters.h"
#include "support/ServiceSettings.h"
#include "sync/RefreshCycle.h"
#include "tools/vorlan-sim/VorlanSim.h"
#include "vorlan_api/GetVorlanRequest.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace synctest;
using syncrun::TAction;

namespace {

const std::string kErrorPrefix = "\"for JV in JA do\" ERROR: ";
const std::string kEndLine = "VORLAN to BS2: Fi Timer\r\n";
const std::string kUnreachable = "BioStar 2 did not answer 3 requests in a row: ";

std::string Active(const std::string &nif, const std::string &cut = "01/03/2026") {
    return Emp(nif, "Ana", "Ruiz", "Pérez", "ACME S.L.", {{cut, "Fin de obra"}});
}
std::string Inactive(const std::string &nif, const std::string &cut = "10/01/2026") {
    return Emp(nif, "Ana", "Ruiz", "Pérez", "ACME S.L.",
               {{"01/01/2026", "Alta"}, {cut, "Trabajador inactivo"}});
}
std::string Record(const std::string &nif, const std::string &cut, const std::string &reason) {
    return nif + "AnaRuizPérezACME S.L." + cut + reason;
}

size_t CountRequests(const std::vector<bs2sim::LoggedRequest> &requests, const std::string &method,
                     const std::string &pathPrefix) {
    size_t n = 0;
    for (const auto &r : requests)
        n += r.method == method && r.path.rfind(pathPrefix, 0) == 0;
    return n;
}

class Bounds : public SyncRun {
protected:
    void SetUp() override {
        SyncRun::SetUp();
        // A server that stops answering shows within a fifth of a second per attempt.
        api.SetTimeouts(2s, 200ms);
    }
    // One refresh cycle as the service runs it, the list fetched with `vorlan`.
    void Cycle(TdmGetVorlanRequest &vorlan) {
        lines.clear();
        syncrun::TCycleRequest request;
        request.journalFolder = dir.withSeparator();
        outcome = syncrun::RunRefreshCycle(vorlan, api, journal, std::move(request),
                                           [this](const std::string &l) { lines.push_back(l); });
    }
    std::vector<std::string> Nifs(int n) {
        std::vector<std::string> list;
        for (int i = 0; i < n; ++i)
            list.push_back(Active("Q10000" + std::to_string(10 + i)));
        return list;
    }
};

// A hung server costs a run three unanswered requests (the client's retries included), wherever
// the run is; the run then ends as a failed run: nothing cleaned, nothing more sent.
TEST_F(Bounds, AHungServerEndsTheRunAfterThreeUnansweredRequests) {
    if (testsupport::UnderWine())
        GTEST_SKIP() << "Wine does not end a socket read blocked in another thread when the socket is shut "
                        "down, so the simulator cannot cut the replies it holds between the cases";
    struct Case {
        const char *name;
        int answered; // requests answered before the server hangs
        const char *hungPath;
        int seen; // llegit of the known employee's row: marked before his write
        // Employees after him whose (failed) write was tried: their rows are in the journal.
        std::vector<std::string> tried;
    };
    // Login, one page of the users list (the decisions, and the orphans), the group list the known
    // employee needs (the search, and the legacy list for the parents the search does not name),
    // then the apply phase's writes, one at a time: the known employee's in the bulk update, which
    // then goes alone (not sent once the bound is reached), the creations after it. (With several
    // requests in flight, those in flight when the bound is reached end too.)
    TAPIRegistry::SetInteger(AppConfFolder, "bs2-connections", 1);
    const Case cases[] = {{"WhileDeciding", 1, "/api/users", 0, {}},
                          {"WhileApplying", 4, "/api/users", 0, {"Q1000002", "Q1000003"}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim.Stop(); // cuts the replies an earlier case held
        sim.ClearFaults();
        sim.Start();
        WriteSettings();
        journal.desconnectar(); // a failed run leaves it connected
        std::filesystem::resize_file(journalFile, 0);
        TAPIRegistry::SetInteger(AppConfFolder, "bs2-connections", 1);
        Run(List({Active("Q1000001")}));
        ASSERT_EQ(outcome.state, syncrun::TRunState::Completed) << AllLines();

        bs2sim::Fault hung;
        hung.skip = c.answered;
        hung.delay = 60s;
        sim.AddFault(hung);
        Run(List({Active("Q1000001"), Active("Q1000002"), Active("Q1000003"), Active("Q1000004"),
                  Active("Q1000005")}));
        const auto requests = sim.Requests();
        ASSERT_EQ(requests.size(), static_cast<size_t>(c.answered + 3)) << AllLines();
        for (auto i = static_cast<size_t>(c.answered); i < requests.size(); ++i)
            EXPECT_EQ(requests[i].path.rfind(c.hungPath, 0), 0u) << requests[i].path;
        EXPECT_EQ(outcome.state, syncrun::TRunState::Failed);
        EXPECT_EQ(outcome.message.rfind(kUnreachable + "Operation timed out", 0), 0u) << outcome.message;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), kErrorPrefix + outcome.message);
        EXPECT_TRUE(LinesStartingWith(" New or Updated:").empty()) << AllLines();
        // As a failed run: nothing is deleted from the journal.
        std::vector<TJournalRow> expected{{Record("Q1000001", "01/03/2026", "Fin de obra"), c.seen}};
        for (const auto &nif : c.tried)
            expected.push_back({Record(nif, "01/03/2026", "Fin de obra"), 1});
        EXPECT_EQ(ReadJournal(journalFile), expected);
        // The bound is the run's: the client serves its other callers afterwards.
        sim.ClearFaults();
        TResponse r;
        api.Login(r, sim.BaseUrl(), "admin", "admin");
        EXPECT_TRUE(r.ok);
    }
}

// A server that answers with server errors is given up on as one that does not answer: three
// failed requests in a row (a read's retries included) end the run with one line, wherever the
// errors come from.
TEST_F(Bounds, AServerThatFailsThreeRequestsInARowEndsTheRun) {
    struct Case {
        const char *name;
        const char *method, *path; // of the fault
    };
    // Every read of users: the users list's pages (or, against a server without it, each user's).
    const Case cases[] = {{"EveryRead", "GET", "users*"},
                          {"TheGroupSearch", "POST", "v2/user_groups/search"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim.ClearFaults();
        bs2sim::Fault failing;
        failing.method = c.method;
        failing.path = c.path;
        failing.status = 500;
        sim.AddFault(failing);
        sim.ClearRequests();
        Run(List({Active("Q1000001"), Active("Q1000002"), Active("Q1000003"), Active("Q1000004")}));
        EXPECT_EQ(outcome.state, syncrun::TRunState::Failed);
        EXPECT_EQ(outcome.message, "BioStar 2 failed 3 requests in a row: HTTP 500");
        EXPECT_EQ(lines.back(), kErrorPrefix + outcome.message);
        EXPECT_EQ(LinesStartingWith(kErrorPrefix).size(), 1u) << AllLines();
        size_t failed = 0;
        for (const auto &r : sim.Requests())
            failed += r.method == c.method &&
                      r.path.find(c.path[0] == 'u' ? "/api/users" : c.path) != std::string::npos;
        EXPECT_EQ(failed, 3u) << ::testing::PrintToString(RequestLines());
    }
}

// A user read that gets no answer (or an error status) never counts as "no such user": an active
// employee is left for the next run, an inactive worker's deletion is tried and only the server's
// answer to it makes the user absent.
TEST_F(Bounds, AnUnreadableUserIsNeitherCreatedNorTakenAsAbsent) {
    struct Case {
        const char *name;
        bool dropped; // no answer at all, else HTTP 500
    };
    api.SetReadRetries(0);
    for (const Case c : {Case{"NoAnswer", true}, Case{"ServerError", false}}) {
        SCOPED_TRACE(c.name);
        sim.ClearFaults();
        const std::string a = c.dropped ? "A1000001" : "A2000001";
        const std::string i = c.dropped ? "I1000001" : "I2000001";
        const std::string next = c.dropped ? "A1000002" : "A2000002";
        // Without the users list, each user is read on its own.
        bs2sim::Fault noList;
        noList.method = "GET";
        noList.path = "users";
        noList.status = 400;
        noList.code = "103";
        sim.AddFault(noList);
        for (const std::string &nif : {a, i}) {
            bs2sim::Fault f;
            f.method = "GET";
            f.path = "users/" + nif;
            // A kept-alive connection that dies is tried once more by the transport itself.
            f.count = c.dropped ? 2 : 1;
            f.drop = c.dropped;
            f.status = c.dropped ? 0 : 500;
            f.code = "500";
            sim.AddFault(f);
        }
        bs2sim::Fault gone;
        gone.method = "DELETE";
        gone.path = "users";
        gone.status = 400;
        gone.code = "201";
        gone.message = "User not found";
        sim.AddFault(gone);
        syncrun::TRunOptions options;
        std::vector<syncrun::TDecision> decided;
        options.onApplied = [&](const syncrun::TDecision &d, const syncrun::TApplied &) {
            decided.push_back(d);
        };
        Run(List({Active(a), Inactive(i), Active(next)}), true, options);

        EXPECT_EQ(outcome.state, syncrun::TRunState::Completed) << outcome.message << AllLines();
        EXPECT_EQ(LinesStartingWith("SKIPPED: employee 1 (" + a +
                                    " / Ana Ruiz Pérez / ACME S.L.): the user could not be "
                                    "read (")
                      .size(),
                  1u)
            << AllLines();
        EXPECT_FALSE(sim.FindUser(a).has_value());
        EXPECT_TRUE(sim.FindUser(next).has_value()) << "the employees after it are handled";
        EXPECT_EQ(CountRequests(sim.Requests(), "POST", "/api/users"), 1u);
        EXPECT_EQ(CountRequests(sim.Requests(), "DELETE", "/api/users"), 1u);
        EXPECT_EQ(LinesStartingWith("ABSENT: id:" + i).size(), 1u) << AllLines();
        EXPECT_EQ(outcome.counts.skipped, 1);
        EXPECT_EQ(outcome.counts.absentByServer, 1);
        ASSERT_EQ(decided.size(), 3u);
        EXPECT_EQ(decided[0].action, TAction::Skip);
        EXPECT_EQ(decided[1].action, TAction::Delete);
        EXPECT_STREQ(outcome.OutcomeName(), "completed_with_errors");
        // Not recorded as applied: the next run handles her as new.
        for (const auto &row : ReadJournal(journalFile))
            EXPECT_EQ(row.dades.rfind(a, 0), std::string::npos) << row.dades;
    }
}

// A nif listed twice is handled once, from the element with the latest cut date (of equal dates,
// the later element), with one DUPLICATE line; the plan shows the same.
TEST_F(Bounds, ANifListedTwiceIsHandledOnceFromItsLatestEntry) {
    struct Case {
        const char *name;
        std::vector<std::string> list;
        bool deleted;       // the winning entry is an inactive worker's
        std::string record; // the one journal row
    };
    const Case cases[] = {
        {"InactiveThenActive",
         {Inactive("D1000001", "10/01/2026"), Active("D1000001", "01/03/2026")},
         false,
         Record("D1000001", "01/03/2026", "Fin de obra")},
        {"LaterInactiveListedFirst",
         {Inactive("D1000001", "01/06/2026"), Active("D1000001", "01/03/2026")},
         true,
         Record("D1000001", "01/06/2026", "Trabajador inactivo")},
        {"EqualDatesTheLaterWins",
         {Active("D1000001", "01/03/2026"), Inactive("D1000001", "01/03/2026")},
         true,
         Record("D1000001", "01/03/2026", "Trabajador inactivo")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::resize_file(journalFile, 0);
        bs2sim::SimCard card;
        card.cardId = "4001";
        bs2sim::SimUser user;
        user.userId = "D1000001";
        user.name = "Ana Ruiz Pérez";
        user.cards = {sim.AddCard(card)};
        sim.PutUser(user);

        const std::string list = List({c.list[0], Active("D1000002"), c.list[1]});
        auto doc = json::Parse(list);
        TVorlanToBS2 planner(api, journal);
        const syncrun::TPlan plan = planner.Plan(doc.get(), dir.withSeparator());
        ASSERT_EQ(plan.decisions.size(), 2u);
        const syncrun::TDecision &d =
            plan.decisions[0].Nif() == "D1000001" ? plan.decisions[0] : plan.decisions[1];
        EXPECT_EQ(d.listed, 2);
        EXPECT_EQ(d.action, c.deleted ? TAction::Delete : TAction::Update);
        EXPECT_NE(d.Reason().find("Listed 2 times"), std::string::npos) << d.Reason();

        for (int run = 0; run < 2; ++run) {
            Run(list);
            EXPECT_EQ(LinesStartingWith("DUPLICATE: nif ").size(), 1u) << AllLines();
            EXPECT_EQ(LinesStartingWith("DUPLICATE: nif D1000001").size(), 1u) << AllLines();
            // Deleted once; the next run finds the user gone.
            EXPECT_EQ(CountRequests(sim.Requests(), "DELETE", "/api/users"), c.deleted && run == 0 ? 1u : 0u);
            for (const auto &r : sim.Requests())
                EXPECT_FALSE(r.method == "POST" && r.path == "/api/users" &&
                             r.body.find("D1000001") != std::string::npos)
                    << "never created again";
            // Its user is read once, in the one page of the users list (the pages of a company
            // group, where orphans are looked for, aside).
            size_t pages = 0;
            for (const auto &r : sim.Requests())
                pages += r.method == "GET" && r.path == "/api/users" &&
                         r.query.find("group_id=") == std::string::npos;
            EXPECT_EQ(pages, 1u);
            EXPECT_EQ(ReadJournal(journalFile),
                      (std::vector<TJournalRow>{{c.record, 1},
                                                {Record("D1000002", "01/03/2026", "Fin de obra"), 1}}));
        }
        const auto kept = sim.FindUser("D1000001");
        ASSERT_EQ(kept.has_value(), !c.deleted);
        if (kept) {
            EXPECT_EQ(kept->cards.size(), 1u) << "the card of a user written again stays";
        }
    }
}

// A list the run cannot take fails it with one line, before any change, and closes the session.
TEST_F(Bounds, AHostileListFailsTheRunWithOneLine) {
    auto withBad = [&](int good, int bad) {
        std::vector<std::string> elements = Nifs(good);
        for (int i = 0; i < bad; ++i)
            elements.push_back(
                i % 2 ? Emp("B" + std::to_string(i), "Bad", "Date", "Rec", "ACME S.L.", {{"31/02/2026", "r"}})
                      : Emp("", "No", "Nif", "Here", "ACME S.L.", {{"01/03/2026", "r"}}));
        return List(elements);
    };
    std::string tooLong = "[";
    for (size_t i = 0; i <= syncrun::kMaxListElements; ++i)
        tooLong += i ? ",0" : "0";
    tooLong += "]";

    struct Case {
        const char *name;
        std::string list;
        std::string error; // empty: the run completes
        size_t skipped = 0;
        int32_t written = 0;
    };
    const Case cases[] = {
        {"MoreThanTheLimit", tooLong,
         "The employee list has 200001 elements, more than the 200000 a run accepts"},
        {"MostOfALargeListUnusable", withBad(2, 1001),
         "The employee list is mostly unusable: 1001 of 1003 elements cannot be handled (employee 3 ( / No "
         "Nif Here / ACME S.L.): the nif is empty)"},
        // A short list with a few bad records keeps its good employees, each bad one skipped.
        {"MostOfAShortListUnusableStillRuns", withBad(3, 4), "", 4, 3},
        {"AThousandUnusableStillRun", withBad(2, 1000), "", 1000, 2},
        {"HalfUnusableStillRuns", withBad(3, 3), "", 3, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Run(c.list);
        if (c.error.empty()) {
            EXPECT_EQ(outcome.state, syncrun::TRunState::Completed) << AllLines();
            EXPECT_TRUE(outcome.CompletedWithErrors());
            EXPECT_EQ(LinesStartingWith("SKIPPED: ").size(), c.skipped);
            EXPECT_EQ(outcome.counts.created + outcome.counts.redated + outcome.counts.updated, c.written)
                << "every good employee is written";
            continue;
        }
        EXPECT_EQ(outcome.state, syncrun::TRunState::Failed);
        EXPECT_EQ(outcome.message, c.error);
        EXPECT_EQ(lines.back(), kErrorPrefix + c.error);
        EXPECT_LE(lines.size(), 4u) << AllLines(); // the login and journal lines, then the error
        EXPECT_EQ(RequestLines(), (std::vector<std::string>{"POST /api/login", "POST /api/logout"}));
        EXPECT_EQ(sim.SessionCount(), 0u);

        auto doc = json::Parse(c.list);
        TVorlanToBS2 planner(api, journal);
        try {
            planner.Plan(doc.get(), dir.withSeparator());
            ADD_FAILURE() << "the plan took the list";
        } catch (const std::exception &e) {
            EXPECT_EQ(e.what(), c.error);
        }
        EXPECT_EQ(sim.SessionCount(), 0u);
    }
}

// A stored secret that does not unscramble is never sent in place of the secret: the run (or the
// VORLAN request) fails naming it, before anything is sent.
TEST_F(Bounds, ADamagedSecretIsNeverSent) {
    vorlansim::VorlanSim vorlan;
    vorlan.Start();
    vorlan.SetEmployeesJson(List({Active("Q1000001")}));
    testsupport::WriteVorlanSettings(
        testsupport::VorlanSettings::Of(vorlan.apiUrl(), vorlan.config().credentials));
    TdmGetVorlanRequest client;

    // The marker itself stored scrambled (as the settings program once stored it back), and a value
    // with one code character too few.
    const std::string storedMarker = TCrypt::EncodePWDEx(TCrypt::ErrorMarker, PwdSecurityString(), 0, 5);
    const std::string cut = std::string(1, PwdSecurityString()[0]);
    // A value stored with its check, cut (a password cut to 32 characters) or lengthened.
    const std::string checked = ScrambleForStore("Demo-Password-2025");
    const std::string cut32 = checked.substr(0, 32);
    const std::string longer = checked.substr(0, checked.size() - 1) + PwdSecurityString().substr(0, 2) + "~";
    for (const char *name : {"bs2-password", "E_userPassword", "E_Ocp_Apim_Subscription_Key"}) {
        for (const std::string &damaged : {storedMarker, cut, cut32, longer}) {
            SCOPED_TRACE(std::string(name) + " " + damaged);
            WriteSettings();
            testsupport::WriteVorlanSettings(
                testsupport::VorlanSettings::Of(vorlan.apiUrl(), vorlan.config().credentials));
            SetSetting(name, damaged);
            sim.ClearRequests();
            vorlan.ClearRequests();
            Cycle(client);
            const std::string why =
                std::string("The stored ") + name + " cannot be read; enter it again in the settings program";
            EXPECT_EQ(outcome.state, syncrun::TRunState::Failed);
            EXPECT_EQ(outcome.message, why);
            const bool bs2 = std::string(name) == "bs2-password";
            EXPECT_EQ(lines.back(),
                      (bs2 ? kErrorPrefix : std::string("VORLAN -> getEmployees ERROR:")) + why);
            EXPECT_TRUE(sim.Requests().empty());
            EXPECT_EQ(vorlan.RequestCount(), bs2 ? 1u : 0u);
        }
    }
    // The state request says so too, rather than an empty text.
    try {
        client.refreshEmployeState("1", "Q1000001");
        ADD_FAILURE() << "the state request went out";
    } catch (const std::exception &e) {
        EXPECT_EQ(
            std::string(e.what()),
            "The stored E_Ocp_Apim_Subscription_Key cannot be read; enter it again in the settings program");
    }
    EXPECT_EQ(vorlan.RequestCount(), 0u);
}

// VORLAN answering without a list: the run's line says what it answered, and the session the run
// opened is closed; a transport failure is the cycle's line and BioStar 2 is never contacted.
TEST_F(Bounds, AVorlanFailureSaysWhatHappenedAndLeavesNoSession) {
    vorlansim::VorlanSim vorlan;
    vorlan.Start();
    testsupport::WriteVorlanSettings(
        testsupport::VorlanSettings::Of(vorlan.apiUrl(), vorlan.config().credentials));
    TdmGetVorlanRequest client;
    client.SetTimeouts(2s, 200ms);
    const std::string longBody =
        R"({"statusCode":500,"message":"line one)" + std::string("\n") + std::string(300, 'x') + "\"}";

    struct Case {
        const char *name;
        vorlansim::Fault fault;
        std::string line; // the cycle's last line but the END line
        bool bs2Contacted;
    };
    vorlansim::Fault error;
    error.status = 500;
    error.body = longBody;
    vorlansim::Fault html;
    html.status = 200;
    html.body = "<html>gateway</html>";
    html.contentType = "text/html";
    vorlansim::Fault dropped;
    dropped.drop = true;
    std::string first200 = longBody.substr(0, 200);
    first200[first200.find('\n')] = ' ';
    const Case cases[] = {
        {"ErrorStatusWithABody", error, kErrorPrefix + "VORLAN answered HTTP 500: " + first200, true},
        {"ABodyThatIsNotJson", html, kErrorPrefix + "VORLAN answered HTTP 200: <html>gateway</html>", true},
        {"NoAnswer", dropped, "VORLAN -> getEmployees ERROR:", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vorlan.SetFault(vorlansim::Endpoint::Employees, c.fault);
        sim.ClearRequests();
        Cycle(client);
        EXPECT_EQ(outcome.state, syncrun::TRunState::Failed);
        ASSERT_FALSE(lines.empty());
        if (c.bs2Contacted) {
            EXPECT_EQ(lines.back(), c.line);
            EXPECT_EQ(RequestLines(), (std::vector<std::string>{"POST /api/login", "POST /api/logout"}));
        } else {
            EXPECT_EQ(lines.back().rfind(c.line, 0), 0u) << lines.back();
            EXPECT_GT(lines.back().size(), c.line.size());
            EXPECT_TRUE(sim.Requests().empty());
        }
        EXPECT_EQ(sim.SessionCount(), 0u);
    }
}

} // namespace
