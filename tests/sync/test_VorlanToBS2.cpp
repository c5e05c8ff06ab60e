/*
 * Plays employee lists through a sync run against a simulated BioStar 2 server, then compares what
 * is left behind: users and groups, journal rows, log lines, counters and the requests sent. Two
 * tables of scenarios feed a single parameterised test, which prepares the simulator, the journal
 * file and the settings, performs the runs in order and checks the outcome of the last one.
 * Earlier runs in a row are there to build up state, which passes from run to run through the
 * simulator and the journal. The plain tests at the end cover what a row cannot express, such as
 * request bodies, the server address and a failed login.
 */
#include "SyncFixture.h"

#include "Generics/DateTime.h"
#include "Generics/Json.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace synctest;

namespace {

// The employees most scenarios use.
const std::string kAnaNif = "12345678Z";
// The base case: one cut date and a reason that does not mean inactive, so a run writes the user
// and does not delete it.
const std::string kAna = Emp(kAnaNif, "Ana", "Ruiz", "Pérez", "ACME S.L.", {{"01/03/2025", "Fin de obra"}});
// The journal keeps an employee as the fields joined with no separator, the date in the list's own
// dd/mm/yyyy form. A change in one of these fields gives another text, and the employee then
// counts as new.
const std::string kAnaRecord = "12345678ZAnaRuizPérezACME S.L.01/03/2025Fin de obra";
// The same fields as the log shows them after NEW=, READ= or ELIM=. The name and both surnames are
// joined by blanks, so an empty second surname leaves a blank behind: "Ana Ruiz  / ACME S.L.".
const std::string kAnaDetail = "12345678Z / Ana Ruiz Pérez / ACME S.L. / 01/03/2025 / Fin de obra";
// Differs from kAna in the month of the cut date alone, so the person is the same but the journal
// text is not found.
const std::string kAnaLater =
    Emp(kAnaNif, "Ana", "Ruiz", "Pérez", "ACME S.L.", {{"01/04/2025", "Fin de obra"}});
const std::string kAnaLaterRecord = "12345678ZAnaRuizPérezACME S.L.01/04/2025Fin de obra";

const std::string kJoanNif = "X1234567L";
// Belongs to another company than kAna, so a list with both needs two company groups below one
// parent.
const std::string kJoan = Emp(kJoanNif, "Joan", "Puig", "Soler", "Beta Serveis", {{"15/06/2025", "Fin"}});
const std::string kJoanRecord = "X1234567LJoanPuigSolerBeta Serveis15/06/2025Fin";

const std::string kPereNif = "Y7654321M";
// The second entry has the later date and the exact reason text that makes a run delete the user.
// The first entry is there to show that an earlier reason does not count.
const std::string kPere = Emp(kPereNif, "Pere", "Vila", "Roca", "ACME S.L.",
                              {{"01/01/2024", "Alta"}, {"10/01/2024", "Trabajador inactivo"}});
// Just the last date and its reason reach the record; 01/01/2024 and "Alta" leave no trace in it.
const std::string kPereRecord = "Y7654321MPereVilaRocaACME S.L.10/01/2024Trabajador inactivo";
const std::string kPereDetail = "Y7654321M / Pere Vila Roca / ACME S.L. / 10/01/2024 / Trabajador inactivo";

// More good employees, for lists that hold bad records too: a run refuses a list more than half
// of which it cannot handle.
const std::string kMarta = Emp("Z1111111H", "Marta", "Soler", "Gil", "ACME S.L.", {{"01/09/2025", "Fin"}});
// These need nifs of their own: a second entry with a nif already in the list is logged as
// DUPLICATE and left out of the counters.
const std::string kNuria = Emp("N2222222J", "Nuria", "Nova", "Nou", "ACME S.L.", {{"01/09/2025", "Fin"}});
const std::string kOriol = Emp("O3333333K", "Oriol", "Ors", "Oms", "Beta Serveis", {{"01/09/2025", "Fin"}});
const std::string kPau = Emp("P4444444L", "Pau", "Pons", "Pla", "Beta Serveis", {{"01/09/2025", "Fin"}});

// What a run logs before it handles the first employee, in this order. The third line ends in
// FAILED and the cause when the journal refuses the update, and a run that cannot log in logs none
// of the three.
const std::string kLoginLines[] = {"Biostar2 Login - OK", "Local D.B. - Connected",
                                   " --> D.B. last_queri set llegit=0 -> OK"};
// Holds its own line break, so it has to be compared with the \r\n included. It closes a run that
// got through, even one with refused users; a run ended by a bad address or password does not log
// it.
const std::string kEndLine = "VORLAN to BS2: Fi Timer\r\n";

// A user as it must stand in the simulator after the last run. It must exist, and the three other
// members are compared with it.
struct TUserState {
    std::string id;
    std::string name;
    // The group's name and not its id, because ids are given out while the scenario runs.
    std::string group;
    // UTC text with milliseconds: the cut date 01/03/2025 becomes 2025-03-01T00:00:00.000Z.
    std::string expiry;
};

using TSimHook = std::function<void(bs2sim::Bs2Sim &)>;

// One row of a table: first what to prepare, then what to expect. The defaults let a row name just
// the members it needs, and an expectation left out checks nothing, except for the counters, which
// are compared in every row. Designated initialisers must follow the order of declaration, so
// moving a member here breaks the rows that name it.
struct Scenario {
    const char *name;
    std::vector<std::string> runs{};       // employee lists, one per run; expectations are of the last run
    TSimHook seed{};                       // before the first run
    TSimHook beforeLast{};                 // before the last run
    std::vector<std::string> journalSql{}; // statements run on the journal before the first run
    // Days added to the cut date, as the text of a setting. "7" turns 01/03/2024 into 2024-03-08,
    // and a text that is not a number, such as "siete", adds nothing.
    std::string incCutDate{};
    // When false, the run gets no log callback and no line may be collected, so such a row must
    // not expect lines.
    bool withLog = true;

    // New or updated, deleted and repeated, in the order of the summary line. One employee may
    // count twice: an inactive worker known from the journal and deleted again gives {0, 1, 1}.
    TCounters counters{};
    std::vector<std::string> lines{}; // in this order; a trailing "*" matches a prefix
    // The whole log of the last run. Being optional, it tells "not checked" from "must be empty",
    // which an empty vector alone could not do.
    std::optional<std::vector<std::string>> exactLines{};
    std::vector<std::string> noLineStarts{}; // no line begins with one of these
    std::vector<TUserState> users{};
    std::vector<std::string> noUsers{};
    std::vector<std::pair<std::string, std::string>> groupParents{}; // group, parent group
    // Other requests may stand between these; exactRequests is for rows where an extra request
    // would be an error.
    std::vector<std::string> requests{};                             // in this order ("METHOD /api/...")
    // Pins down how much traffic a run costs, for example that an empty list sends a login and a
    // logout and nothing else.
    std::optional<std::vector<std::string>> exactRequests{};
    std::vector<std::string> noRequestContains{};      // no request line contains one of these
    // Left out, the journal is not read; set to an empty vector, it must hold no rows.
    std::optional<std::vector<TJournalRow>> journal{}; // rows after the run
    bool journalUntouched = false;                     // the file is still zero bytes
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Scenario. Without it a failing row would be printed as raw bytes.
std::ostream &operator<<(std::ostream &os, const Scenario &s) {
    return os << s.name;
}

// ContainsInOrder with a trailing "*" meaning "begins with".
::testing::AssertionResult LinesInOrder(const std::vector<std::string> &actual,
                                        const std::vector<std::string> &expected) {
    std::vector<std::string> matched;
    // Moves forward through the actual lines and does not go back, which is what makes the order
    // count.
    size_t at = 0;
    for (const auto &e : expected) {
        // The star is taken off before comparing, so a line that really ends in "*" cannot be
        // asked for exactly, and "*" alone matches whatever line comes next.
        const bool prefix = !e.empty() && e.back() == '*';
        const std::string want = prefix ? e.substr(0, e.size() - 1) : e;
        // Skips lines nobody asked for. rfind with position 0 looks at the start of the line
        // alone, so it is a prefix test. Taking the earliest match is enough, since a later one
        // would leave fewer lines for the expectations that follow.
        while (at < actual.size() && !(prefix ? actual[at].rfind(want, 0) == 0 : actual[at] == want))
            ++at;
        // The lines ran out. The expectation may still occur earlier in the log, in the wrong
        // place, which is why the message says "in order" and prints the full list.
        if (at == actual.size()) {
            auto r = ::testing::AssertionFailure() << "missing (in order): [" << e << "]\nactual:\n";
            for (const auto &a : actual)
                r << "  [" << a << "]\n";
            return r;
        }
        // A line serves one expectation: asking for "POST /api/users" twice needs two such
        // requests.
        ++at;
    }
    // Also reached at once with an empty list of expectations, so rows that name no lines pass.
    return ::testing::AssertionSuccess();
}

class Scenarios : public RowsOverShapes<SyncRun, Scenario> {
protected:
    // The order matters: the simulator, the journal and the setting must be ready before the first
    // run reads them, while beforeLast has to see what the earlier runs left.
    void RunScenario() {
        const Scenario &s = Param();
        if (s.seed)
            s.seed(sim);
        // Rows without statements leave the journal file as the fixture made it, so that the run
        // itself has to set up the table.
        if (!s.journalSql.empty()) {
            // Opened without OPEN_CREATE, so the file must exist already; SQLite takes a zero-byte
            // file as an empty database. The block closes this connection before the run starts.
            SQLite::Database db(journalFile.string(), SQLite::OPEN_READWRITE);
            for (const auto &q : s.journalSql)
                db.exec(q);
        }
        // Written for rows without an increment too, as an empty text.
        SetSetting("E_inc_cut_date", s.incCutDate);
        for (size_t i = 0; i < s.runs.size(); ++i) {
            // With two runs the hook fires at i = 1, between them. With a single run it fires
            // right after the preparation.
            if (i + 1 == s.runs.size() && s.beforeLast)
                s.beforeLast(sim);
            Run(s.runs[i], s.withLog);
        }
    }
};

// The checks are EXPECTs, so one failing row reports its wrong counters, lines, users, requests
// and journal together.
TEST_P(Scenarios, LeavesBioStarTheJournalAndTheLogAsExpected) {
    const Scenario &s = Param();
    RunScenario();
    // A fatal assertion inside RunScenario leaves just that function. Without this test the checks
    // below would go on with the results of a half-done scenario.
    if (HasFatalFailure())
        return;

    // The log goes with the failure because the counters alone do not tell which employee was
    // counted wrongly.
    EXPECT_EQ(counters, s.counters) << AllLines();
    EXPECT_TRUE(LinesInOrder(lines, s.lines));
    if (s.exactLines) {
        EXPECT_EQ(lines, *s.exactLines) << AllLines();
    }
    for (const auto &p : s.noLineStarts) {
        EXPECT_TRUE(LinesStartingWith(p).empty()) << "a line begins with [" << p << "]\n" << AllLines();
    }
    if (!s.withLog) {
        EXPECT_TRUE(lines.empty());
    }

    for (const auto &u : s.users) {
        auto su = sim.FindUser(u.id);
        // The user is dereferenced below, so a missing one is reported and passed over, and the
        // other users are still checked.
        if (!su) {
            ADD_FAILURE() << "no user " << u.id;
            continue;
        }
        EXPECT_EQ(su->name, u.name) << u.id;
        // Turns the id stored with the user into a name, so the row does not depend on the order
        // in which groups were created.
        EXPECT_EQ(GroupNameOf(su->groupId), u.group) << u.id;
        // Compared as text, which shows a shifted hour or a swapped day and month directly in the
        // failure message.
        EXPECT_EQ(dt::FormatIsoUtc(su->expiry), u.expiry) << u.id;
    }
    for (const auto &id : s.noUsers) {
        EXPECT_FALSE(sim.FindUser(id).has_value()) << "user " << id << " exists";
    }
    for (const auto &[group, parent] : s.groupParents) {
        auto g = sim.FindGroupByName(group);
        if (!g) {
            ADD_FAILURE() << "no group " << group;
            continue;
        }
        // Checks the place in the tree as well as the existence: a company group created right
        // below the top group would fail here.
        EXPECT_EQ(GroupNameOf(g->parentId), parent) << group;
    }

    const auto requests = RequestLinesBeyondTheTree();
    EXPECT_TRUE(LinesInOrder(requests, s.requests));
    if (s.exactRequests) {
        EXPECT_EQ(requests, *s.exactRequests);
    }
    for (const auto &part : s.noRequestContains) {
        for (const auto &r : requests) {
            // Looks anywhere in the request line, so a part can be a method, a path or an id.
            // "POST /api/users" does not hit "POST /api/user_groups", and "PUT " keeps its blank
            // to stand for the method.
            EXPECT_EQ(r.find(part), std::string::npos) << r;
        }
    }

    if (s.journal) {
        // The rows are compared in order, and the tables give them in ascending order of text, not
        // in list order: a list of {kPere, kAna} still expects kAnaRecord first.
        EXPECT_EQ(ReadJournal(journalFile), *s.journal);
    }
    if (s.journalUntouched) {
        EXPECT_EQ(std::filesystem::file_size(journalFile), 0u);
    }
}

// Captures the texts by value, because the hook is called long after the arguments are gone. Just
// the id and name are set; the group "All Users" and the expiry 2030-12-31T23:59 that the refused
// update expects to find untouched come from the simulator's defaults.
TSimHook SeedUser(const std::string &id, const std::string &name) {
    return [id, name](bs2sim::Bs2Sim &sim) {
        bs2sim::SimUser u;
        u.userId = id;
        u.name = name;
        sim.PutUser(u);
    };
}

// Builds the parent group below group 1 and the companies below that, the same tree a run would
// create, so that the run finds the groups and does not add them.
TSimHook SeedGroups(const std::vector<std::string> &companies) {
    return [companies](bs2sim::Bs2Sim &sim) {
        const int parent = sim.AddGroup("Externos", 1);
        for (const auto &c : companies)
            sim.AddGroup(c, parent);
    };
}

// Needs two callable hooks: an empty std::function throws when called. The first one's changes are
// in place when the second runs.
TSimHook Both(const TSimHook &a, const TSimHook &b) {
    return [a, b](bs2sim::Bs2Sim &sim) {
        a(sim);
        b(sim);
    };
}

// Keeps a copy of the fault, which is built while the tables are initialised and is used when the
// scenario is played.
TSimHook WithFault(const bs2sim::Fault &f) {
    return [f](bs2sim::Bs2Sim &sim) { sim.AddFault(f); };
}

// The bulk update's answer for one user: refused with that code.
bs2sim::Fault RefuseRow(const std::string &userId, const std::string &code, const std::string &message) {
    // The refusal travels in the body, with no error status or code set on the fault. The log is
    // expected to quote the user's own row, "204 Invalid user value", and not the overall "8 All
    // failed".
    bs2sim::Fault f;
    f.method = "PUT";
    f.path = "users/bulk";
    f.count = 1;
    // The arguments are pasted in as they are, so a quote or backslash in one of them would spoil
    // the JSON.
    f.body = R"({"UserCollection":{"rows":[{"user_id":")" + userId + R"(","ret_code":")" + code +
             R"(","message":")" + message + R"("}]},"Response":{"code":"8","message":"All failed"}})";
    return f;
}

// Declared ahead because RefuseBody uses it. The default count belongs here alone: C++ does not
// allow the definition below to give it again.
bs2sim::Fault Refuse(const std::string &method, const std::string &path, const std::string &code,
                     const std::string &message, int count = -1);

// Refuses the requests whose body holds `text` (one user's creation among several in flight).
bs2sim::Fault RefuseBody(const std::string &method, const std::string &path, const std::string &text,
                         const std::string &code, const std::string &message) {
    // A count of 1 and the body text together aim at a single creation, whichever order the
    // creations arrive in.
    bs2sim::Fault f = Refuse(method, path, code, message, 1);
    f.bodyContains = text;
    return f;
}

// Answers with status 400 plus a code and message, which the log is expected to show side by side,
// as in "206 Invalid group". The path is given without the leading /api/ that the recorded request
// lines have.
bs2sim::Fault Refuse(const std::string &method, const std::string &path, const std::string &code,
                     const std::string &message, int count) {
    bs2sim::Fault f;
    f.method = method;
    f.path = path;
    f.status = 400;
    f.code = code;
    f.message = message;
    f.count = count;
    return f;
}

// For rows that need a journal before the first run. dades is the joined record text; llegit is
// the mark a run sets to 0 at its start, and the rows for employees it then met end up with 1.
const std::string kCreateTable = "CREATE TABLE last_query(dades VARCHAR(255),llegit INTEGER)";
// The text goes between single quotes unescaped, so it must not contain an apostrophe.
std::string InsertRow(const std::string &dades, int llegit) {
    return "INSERT INTO last_query VALUES ('" + dades + "', " + std::to_string(llegit) + ")";
}

// Two questions are decided apart here. The journal tells whether an employee is NEW or READ, and
// the server tells whether the user is INSERTED, UPDATED or REDATED. So a known employee whose
// user is missing is READ and INSERTED, counted as repeated; after an empty list the same person
// is NEW and UPDATED. The table has to stay below the constants and helpers it uses, since objects
// in one source file are initialised from top to bottom.
const Scenario kScenarios[] = {
    {.name = "NewEmployeesGetUsersInTheirCompanyGroups",
     .runs = {List({kAna, kJoan})},
     .counters = {2, 0, 0},
     .exactLines =
         std::vector<std::string>{
             kLoginLines[0], kLoginLines[1], kLoginLines[2],
             "INSERTED: id:12345678Z/ name:Ana Ruiz Pérez/ group:ACME S.L./ cutDate=2025-03-01T00:00:00.000Z",
             "NEW=" + kAnaDetail,
             "INSERTED: id:X1234567L/ name:Joan Puig Soler/ group:Beta Serveis/ "
             "cutDate=2025-06-15T00:00:00.000Z",
             "NEW=X1234567L / Joan Puig Soler / Beta Serveis / 15/06/2025 / Fin",
             " New or Updated: 2 / Deleted: 0 / Repeated: 0", kEndLine},
     .users = {{kAnaNif, "Ana Ruiz Pérez", "ACME S.L.", "2025-03-01T00:00:00.000Z"},
               {kJoanNif, "Joan Puig Soler", "Beta Serveis", "2025-06-15T00:00:00.000Z"}},
     .groupParents = {{"Externos", "All Users"}, {"ACME S.L.", "Externos"}, {"Beta Serveis", "Externos"}},
     // The run decides for the whole list before it writes anything: one page of the users list
     // tells that neither user exists.
     .requests = {"POST /api/login", "GET /api/users?limit=500&offset=0&order_by=user_id:false",
                  "POST /api/users", "POST /api/users", "POST /api/logout"},
     .journal = std::vector<TJournalRow>{{kAnaRecord, 1}, {kJoanRecord, 1}}},

    {.name = "UnchangedEmployeeIsReadAndWrittenAgain",
     .runs = {List({kAna}), List({kAna})},
     .counters = {0, 0, 1},
     .lines =
         {"READ=" + kAnaDetail,
          "REDATED: id:12345678Z/ name:Ana Ruiz Pérez/ group:ACME S.L./ cutDate=2025-03-01T00:00:00.000Z",
          " New or Updated: 0 / Deleted: 0 / Repeated: 1"},
     .noLineStarts = {"NEW=", "INSERTED:", "UPDATED:"},
     .users = {{kAnaNif, "Ana Ruiz Pérez", "ACME S.L.", "2025-03-01T00:00:00.000Z"}},
     .exactRequests =
         std::vector<std::string>{"POST /api/login",
                                  "GET /api/users?limit=500&offset=0&order_by=user_id:false",
                                  "POST /api/v2/user_groups/search",
                                  // orphans are looked for among the users read: no request of their own
                                  "PUT /api/users/bulk", "POST /api/logout"},
     .journal = std::vector<TJournalRow>{{kAnaRecord, 1}}},

    {.name = "ChangedCutDateIsNewAndTheOldRowGoes",
     .runs = {List({kAna}), List({kAnaLater})},
     .counters = {1, 0, 0},
     .lines =
         {"UPDATED: id:12345678Z/ name:Ana Ruiz Pérez/ group:ACME S.L./ cutDate=2025-04-01T00:00:00.000Z",
          "NEW=12345678Z / Ana Ruiz Pérez / ACME S.L. / 01/04/2025 / Fin de obra"},
     .noLineStarts = {"READ=", "INSERTED:"},
     .users = {{kAnaNif, "Ana Ruiz Pérez", "ACME S.L.", "2025-04-01T00:00:00.000Z"}},
     .journal = std::vector<TJournalRow>{{kAnaLaterRecord, 1}}},

    {.name = "EmployeeGoneFromTheListKeepsTheUserAndLosesTheRow",
     .runs = {List({kAna, kJoan}), List({kAna})},
     .counters = {0, 0, 1},
     .users = {{kAnaNif, "Ana Ruiz Pérez", "ACME S.L.", "2025-03-01T00:00:00.000Z"},
               {kJoanNif, "Joan Puig Soler", "Beta Serveis", "2025-06-15T00:00:00.000Z"}},
     .noRequestContains = {kJoanNif},
     .journal = std::vector<TJournalRow>{{kAnaRecord, 1}}},

    {.name = "EmptyListEmptiesTheJournalAndTouchesNoUser",
     .runs = {List({kAna}), "[]"},
     .counters = {0, 0, 0},
     .exactLines = std::vector<std::string>{kLoginLines[0], kLoginLines[1], kLoginLines[2],
                                            " New or Updated: 0 / Deleted: 0 / Repeated: 0", kEndLine},
     .users = {{kAnaNif, "Ana Ruiz Pérez", "ACME S.L.", "2025-03-01T00:00:00.000Z"}},
     .exactRequests = std::vector<std::string>{"POST /api/login", "POST /api/logout"},
     .journal = std::vector<TJournalRow>{}},

    {.name = "AfterAnEmptyListEveryEmployeeIsNew",
     .runs = {List({kAna}), "[]", List({kAna})},
     .counters = {1, 0, 0},
     .lines =
         {"UPDATED: id:12345678Z/ name:Ana Ruiz Pérez/ group:ACME S.L./ cutDate=2025-03-01T00:00:00.000Z",
          "NEW=" + kAnaDetail},
     .journal = std::vector<TJournalRow>{{kAnaRecord, 1}}},

    {.name = "InactiveWorkerFirstMetIsDeleted",
     .runs = {List({kPere})},
     .seed = SeedUser(kPereNif, "Pere Vila Roca"),
     .counters = {0, 1, 0},
     .lines = {"DELETED Y7654321M", "ELIM=" + kPereDetail, " New or Updated: 0 / Deleted: 1 / Repeated: 0"},
     .noUsers = {kPereNif},
     .exactRequests = std::vector<std::string>{"POST /api/login",
                                               "GET /api/users?limit=500&offset=0&order_by=user_id:false",
                                               "POST /api/v2/user_groups/search",
                                               "DELETE /api/users?id=Y7654321M", "POST /api/logout"},
     .journal = std::vector<TJournalRow>{{kPereRecord, 1}}},

    {.name = "InactiveWorkerIsDeletedAgainInTheNextRun",
     .runs = {List({kPere}), List({kPere})},
     .seed = SeedUser(kPereNif, "Pere Vila Roca"),
     .beforeLast = SeedUser(kPereNif, "Pere Vila Roca"), // added again by hand meanwhile
     .counters = {0, 1, 1},
     .lines = {"READ=" + kPereDetail, "DELETED Y7654321M", " New or Updated: 0 / Deleted: 1 / Repeated: 1"},
     .noLineStarts = {"ELIM="},
     .noUsers = {kPereNif},
     .journal = std::vector<TJournalRow>{{kPereRecord, 1}}},

    {.name = "InactiveWorkerAlreadyGoneIsAbsentAndNotDeletedAgain",
     .runs = {List({kPere}), List({kPere, kAna})},
     .counters = {1, 1, 1},
     .lines = {"READ=" + kPereDetail, "ABSENT: id:Y7654321M", "INSERTED: id:12345678Z/*", "NEW=" + kAnaDetail,
               kEndLine},
     .noLineStarts = {"DELETED ", "Error Deleting", "\"for JV in JA do\""},
     .users = {{kAnaNif, "Ana Ruiz Pérez", "ACME S.L.", "2025-03-01T00:00:00.000Z"}},
     .noRequestContains = {"DELETE"},
     .journal = std::vector<TJournalRow>{{kAnaRecord, 1}, {kPereRecord, 1}}},

    {.name = "ReasonDifferingInCaseIsNotInactive",
     .runs = {List(
         {Emp(kPereNif, "Pere", "Vila", "Roca", "ACME S.L.", {{"10/01/2024", "trabajador Inactivo"}})})},
     .seed = SeedUser(kPereNif, "Pere Vila Roca"),
     .counters = {1, 0, 0},
     .lines =
         {"UPDATED: id:Y7654321M/ name:Pere Vila Roca/ group:ACME S.L./ cutDate=2024-01-10T00:00:00.000Z"},
     .noLineStarts = {"DELETED ", "ELIM="},
     .users = {{kPereNif, "Pere Vila Roca", "ACME S.L.", "2024-01-10T00:00:00.000Z"}}},

    {.name = "TwoCutDatesInReverseOrder",
     .runs = {List({Emp(kAnaNif, "Ana", "Ruiz", "Pérez", "ACME S.L.",
                        {{"10/05/2024", "Trabajador inactivo"}, {"01/03/2024", "Alta"}})})},
     .seed = SeedUser(kAnaNif, "Ana"),
     .counters = {0, 1, 0}, // the latest date's reason rules: inactive
     .lines = {"DELETED 12345678Z",
               "ELIM=12345678Z / Ana Ruiz Pérez / ACME S.L. / 01/03/2024 / Trabajador inactivo"},
     .noUsers = {kAnaNif},
     .journal = std::vector<TJournalRow>{{"12345678ZAnaRuizPérezACME S.L.01/03/2024Trabajador inactivo", 1}}},

    {.name = "ExpiryIsTheLastCutDateTextPlusTheIncrement",
     .runs = {List(
         {Emp(kAnaNif, "Ana", "Ruiz", "Pérez", "ACME S.L.", {{"10/05/2024", "A"}, {"01/03/2024", "B"}})})},
     .incCutDate = "7",
     .counters = {1, 0, 0},
     .lines =
         {"INSERTED: id:12345678Z/ name:Ana Ruiz Pérez/ group:ACME S.L./ cutDate=2024-03-08T00:00:00.000Z",
          "NEW=12345678Z / Ana Ruiz Pérez / ACME S.L. / 01/03/2024 / A"},
     .users = {{kAnaNif, "Ana Ruiz Pérez", "ACME S.L.", "2024-03-08T00:00:00.000Z"}}},

    {.name = "IncrementThatIsNotANumberCountsAsZero",
     .runs = {List({kAna})},
     .incCutDate = "siete",
     .counters = {1, 0, 0},
     .users = {{kAnaNif, "Ana Ruiz Pérez", "ACME S.L.", "2025-03-01T00:00:00.000Z"}}},

    // Handled once, with one line saying so.
    {.name = "SameEmployeeTwiceInOneList",
     .runs = {List({kAna, kAna})},
     .counters = {1, 0, 0},
     .lines = {"DUPLICATE: nif 12345678Z", "INSERTED: id:12345678Z/*", "NEW=" + kAnaDetail, kEndLine},
     .noLineStarts = {"READ=", "REDATED:"},
     .users = {{kAnaNif, "Ana Ruiz Pérez", "ACME S.L.", "2025-03-01T00:00:00.000Z"}},
     .journal = std::vector<TJournalRow>{{kAnaRecord, 1}}},

    {.name = "KnownEmployeeMissingInBioStarIsCreated",
     .runs = {List({kAna})},
     .journalSql = {kCreateTable, InsertRow(kAnaRecord, 1)},
     .counters = {0, 0, 1},
     .lines =
         {"READ=" + kAnaDetail,
          "INSERTED: id:12345678Z/ name:Ana Ruiz Pérez/ group:ACME S.L./ cutDate=2025-03-01T00:00:00.000Z"},
     .noLineStarts = {"REDATED:", "Error"},
     .users = {{kAnaNif, "Ana Ruiz Pérez", "ACME S.L.", "2025-03-01T00:00:00.000Z"}},
     .journal = std::vector<TJournalRow>{{kAnaRecord, 1}}},

    {.name = "NewCompanyGroupIsCreatedBelowTheParent",
     .runs = {List({kJoan})},
     .seed = SeedGroups({"ACME S.L."}),
     .counters = {1, 0, 0},
     .users = {{kJoanNif, "Joan Puig Soler", "Beta Serveis", "2025-06-15T00:00:00.000Z"}},
     .groupParents = {{"Beta Serveis", "Externos"}},
     .exactRequests = std::vector<std::string>{"POST /api/login",
                                               "GET /api/users?limit=500&offset=0&order_by=user_id:false",
                                               "POST /api/v2/user_groups/search", "POST /api/user_groups",
                                               "POST /api/v2/user_groups/search", "POST /api/users",
                                               "POST /api/logout"}},

    {.name = "MissingParentGroupIsCreatedBelowTheTopGroupFirst",
     .runs = {List({kJoan})},
     .counters = {1, 0, 0},
     .groupParents = {{"Externos", "All Users"}, {"Beta Serveis", "Externos"}},
     .exactRequests = std::vector<std::string>{"POST /api/login",
                                               "GET /api/users?limit=500&offset=0&order_by=user_id:false",
                                               "POST /api/v2/user_groups/search", "POST /api/user_groups",
                                               "POST /api/v2/user_groups/search", "POST /api/user_groups",
                                               "POST /api/v2/user_groups/search", "POST /api/users",
                                               "POST /api/logout"}},

    {.name = "NoLogCallbackDoesTheSameWork",
     .runs = {List({kAna, kPere})},
     .seed = SeedUser(kPereNif, "Pere Vila Roca"),
     .withLog = false,
     .counters = {1, 1, 0},
     .users = {{kAnaNif, "Ana Ruiz Pérez", "ACME S.L.", "2025-03-01T00:00:00.000Z"}},
     .noUsers = {kPereNif},
     .journal = std::vector<TJournalRow>{{kAnaRecord, 1}, {kPereRecord, 1}}},
};

SYNC_ROWS_OVER_SHAPES(Runs, Scenarios, kScenarios);

// Refusals of the server, and records that cannot be handled.
const std::string k60 = "Construcciones y Reformas del Mediterráneo Oriental S.A.U.";

// A refused user still counts and still gets its journal row; a skipped record gets neither. The
// lists with bad records sit right at the limit: 5 bad of 10 and 6 bad of 12 are half and not
// more, so adding a bad one needs another good one. The long company name is cut to 48 characters
// for the group while the log prints it whole, and the second run must find the group under the
// cut name and not create another.
const Scenario kRefusalsAndBadRecords[] = {
    {.name = "MissingUserIsCreatedWithNameGroupAndExpiry",
     .runs = {List({kAna})},
     .seed = SeedGroups({"ACME S.L."}),
     .counters = {1, 0, 0},
     .lines =
         {"INSERTED: id:12345678Z/ name:Ana Ruiz Pérez/ group:ACME S.L./ cutDate=2025-03-01T00:00:00.000Z"},
     .noLineStarts = {"UPDATED:"},
     .users = {{kAnaNif, "Ana Ruiz Pérez", "ACME S.L.", "2025-03-01T00:00:00.000Z"}},
     .noRequestContains = {"PUT "}},

    {.name = "RefusedUpdateIsLoggedAndCreatesNothing",
     .runs = {List({kAna})},
     .seed = Both(SeedUser(kAnaNif, "Old Name"), WithFault(RefuseRow(kAnaNif, "204", "Invalid user value"))),
     .counters = {1, 0, 0},
     .lines = {"Error updating user 12345678Z: 204 Invalid user value", "NEW=" + kAnaDetail},
     .noLineStarts = {"UPDATED:", "INSERTED:", "Error creating"},
     .users = {{kAnaNif, "Old Name", "All Users", "2030-12-31T23:59:00.000Z"}},
     .noRequestContains = {"POST /api/users"}},

    {.name = "RefusedCreateIsLoggedAndTheRunGoesOn",
     .runs = {List({kAna, kJoan})},
     // Ana's creation alone: with several requests in flight either creation may come first.
     .seed = WithFault(RefuseBody("POST", "users", kAnaNif, "202", "User id already exists")),
     .counters = {2, 0, 0},
     .lines = {"Error creating user 12345678Z: 202 User id already exists", "NEW=" + kAnaDetail,
               "INSERTED: id:X1234567L/*", kEndLine},
     .noLineStarts = {"INSERTED: id:12345678Z"},
     .noUsers = {kAnaNif},
     .journal = std::vector<TJournalRow>{{kAnaRecord, 1}, {kJoanRecord, 1}}},

    {.name = "RefusedGroupCreatesNoUser",
     .runs = {List({kAna})},
     .seed = WithFault(Refuse("POST", "user_groups", "206", "Invalid group")),
     .counters = {1, 0, 0},
     .lines =
         {"Error creating user 12345678Z: Error on finging/creating User Group: Externos/ACME S.L.\r\n206 "
          "Invalid group",
          "NEW=" + kAnaDetail},
     .noUsers = {kAnaNif},
     .noRequestContains = {"POST /api/users"}},

    {.name = "AdministratorIsNeverDeleted",
     .runs = {List({Emp("1", "Pere", "Vila", "Roca", "ACME S.L.", {{"10/01/2024", "Trabajador inactivo"}})})},
     .counters = {0, 1, 0},
     .lines = {"SKIPPED: user 1 is the BioStar 2 administrator and is not deleted"},
     .exactRequests =
         std::vector<std::string>{"POST /api/login", "POST /api/v2/user_groups/search", "POST /api/logout"}},

    {.name = "AdministratorIsNeverWritten",
     .runs = {List({Emp("1", "Pere", "Vila", "Roca", "ACME S.L.", {{"10/01/2024", "Alta"}})})},
     .counters = {1, 0, 0},
     .lines = {"SKIPPED: user 1 is the BioStar 2 administrator and is not written"},
     .exactRequests =
         std::vector<std::string>{"POST /api/login", "POST /api/v2/user_groups/search", "POST /api/logout"}},

    {.name = "NullMembersReadAsEmptyTexts",
     .runs =
         {"[{\"nif\":\"12345678Z\",\"name\":\"Ana\",\"firstSurname\":\"Ruiz\",\"secondSurname\":null,"
          "\"nameCompany\":\"ACME "
          "S.L.\",\"datesCortsCenters\":[{\"cutDate\":\"01/03/2025\",\"reason\":null}]},"
          "{\"nif\":\"X1234567L\",\"name\":\"Joan\",\"firstSurname\":\"Puig\",\"secondSurname\":\"Soler\","
          "\"nameCompany\":null,\"datesCortsCenters\":[{\"cutDate\":\"15/06/2025\",\"reason\":\"Fin\"}]},"
          "{\"nif\":null,\"name\":\"Nobody\",\"firstSurname\":\"\",\"secondSurname\":\"\","
          "\"nameCompany\":\"ACME "
          "S.L.\",\"datesCortsCenters\":[{\"cutDate\":\"15/06/2025\",\"reason\":\"Fin\"}]}]"},
     .counters = {2, 0, 0},
     .lines =
         {"INSERTED: id:12345678Z/ name:Ana Ruiz / group:ACME S.L./ cutDate=2025-03-01T00:00:00.000Z",
          "NEW=12345678Z / Ana Ruiz  / ACME S.L. / 01/03/2025 / ",
          "Error creating user X1234567L: Error on finging/creating User Group: Externos/\r\nThe user group "
          "name is empty",
          "NEW=X1234567L / Joan Puig Soler /  / 15/06/2025 / Fin",
          "SKIPPED: employee 3 ( / Nobody   / ACME S.L.): the nif is empty"},
     .users = {{kAnaNif, "Ana Ruiz ", "ACME S.L.", "2025-03-01T00:00:00.000Z"}},
     .noUsers = {kJoanNif, "null"},
     .noRequestContains = {"null"},
     .journal = std::vector<TJournalRow>{{"12345678ZAnaRuizACME S.L.01/03/2025", 1},
                                         {"X1234567LJoanPuigSoler15/06/2025Fin", 1}}},

    {.name = "EmployeesWithBadNifsAreSkipped",
     .runs = {List({Emp("1234 5678Z", "Ana", "Ruiz", "Pérez", "ACME S.L.", {{"01/03/2025", "r"}}),
                    Emp("A+B", "Ana", "Ruiz", "Pérez", "ACME S.L.", {{"01/03/2025", "Trabajador inactivo"}}),
                    Emp("..", "Ana", "Ruiz", "Pérez", "ACME S.L.", {{"01/03/2025", "r"}}),
                    Emp("X/1", "Ana", "Ruiz", "Pérez", "ACME S.L.", {{"01/03/2025", "r"}}),
                    Emp("X\n1", "Ana", "Ruiz", "Pérez", "ACME S.L.", {{"01/03/2025", "r"}}), kAna, kJoan,
                    kMarta, kNuria, kOriol})},
     .counters = {5, 0, 0},
     .lines = {"SKIPPED: employee 1 (1234 5678Z / Ana Ruiz Pérez / ACME S.L.): the nif contains a blank",
               "SKIPPED: employee 2 (A+B / Ana Ruiz Pérez / ACME S.L.): the nif contains '+'",
               "SKIPPED: employee 3 (.. / Ana Ruiz Pérez / ACME S.L.): the nif '..' is not a user id",
               "SKIPPED: employee 4 (X/1 / Ana Ruiz Pérez / ACME S.L.): the nif contains '/'",
               "SKIPPED: employee 5 (X 1 / Ana Ruiz Pérez / ACME S.L.): the nif contains a control character",
               "INSERTED: id:12345678Z/*", " New or Updated: 5 / Deleted: 0 / Repeated: 0"},
     .requests = {"POST /api/login",
                  "GET /api/users?limit=500&offset=0&order_by=user_id:false"}, // no request names a bad nif
     .noRequestContains = {"1234%20", "A%2B", "/api/users/..", "X%2F1", "X%0A1", "DELETE"}},

    {.name = "EmployeesWithBadCutDatesAreSkipped",
     .runs = {List(
         {Emp("B1", "Ana", "Ruiz", "Pérez", "ACME S.L.", {{"31/02/2024", "r"}}),
          Emp("B2", "Ana", "Ruiz", "Pérez", "ACME S.L.", {}),
          Emp("B3", "Ana", "Ruiz", "Pérez", "ACME S.L.", {{"01/01/2001", "Trabajador inactivo"}}),
          "{\"nif\":\"B4\",\"name\":\"Ana\",\"firstSurname\":\"Ruiz\",\"nameCompany\":\"ACME S.L.\","
          "\"datesCortsCenters\":[{\"cutDate\":\"01/03/2025\",\"reason\":\"r\"}]}",
          Emp("B5", "Ana", "Ruiz", "Pérez", "ACME S.L.", {{"1/3/2025", "r"}}), "null", kAna, kJoan, kMarta,
          kNuria, kOriol, kPau})},
     .counters = {6, 0, 0},
     .lines = {"SKIPPED: employee 1 (B1 / Ana Ruiz Pérez / ACME S.L.): '31/02/2024' is not a valid date",
               "SKIPPED: employee 2 (B2 / Ana Ruiz Pérez / ACME S.L.): no cut date after 01/01/2001",
               "SKIPPED: employee 3 (B3 / Ana Ruiz Pérez / ACME S.L.): no cut date after 01/01/2001",
               "SKIPPED: employee 4 (B4 / Ana Ruiz  / ACME S.L.): member 'secondSurname' is missing",
               "SKIPPED: employee 5 (B5 / Ana Ruiz Pérez / ACME S.L.): '1/3/2025' is not a valid date",
               "SKIPPED: employee 6 (?): the list element is not an object", "INSERTED: id:12345678Z/*",
               kEndLine},
     .noRequestContains = {"B1", "B2", "B3", "B4", "B5"}},

    {.name = "LongGroupNameIsCutAlikeForLookupAndCreation",
     .runs = {List({Emp(kAnaNif, "Ana", "Ruiz", "Pérez", k60, {{"01/03/2025", "r"}})}),
              List({Emp(kAnaNif, "Ana", "Ruiz", "Pérez", k60, {{"01/03/2025", "r"}})})},
     .counters = {0, 0, 1},
     .lines = {"REDATED: id:12345678Z/ name:Ana Ruiz Pérez/ group:" + k60 +
               "/ cutDate=2025-03-01T00:00:00.000Z"},
     .users = {{kAnaNif, "Ana Ruiz Pérez", "Construcciones y Reformas del Mediterráneo Orien",
                "2025-03-01T00:00:00.000Z"}},
     .noRequestContains = {"POST /api/user_groups"}},

    {.name = "FailedJournalWritesAreLogged",
     .runs = {List({kAna})},
     .journalSql = {kCreateTable, InsertRow("old", 1),
                    "CREATE TRIGGER no_update BEFORE UPDATE ON last_query BEGIN SELECT RAISE(ABORT, 'journal "
                    "locked'); END",
                    "CREATE TRIGGER no_insert BEFORE INSERT ON last_query BEGIN SELECT RAISE(ABORT, 'journal "
                    "full'); END"},
     .counters = {1, 0, 0},
     .lines = {" --> D.B. last_queri set llegit=0 -> FAILED: journal locked", "NEW=" + kAnaDetail,
               " --> D.B. last_query insert -> FAILED: journal full (12345678Z)", kEndLine},
     .noLineStarts = {" --> D.B. last_queri set llegit=0 -> OK"},
     .users = {{kAnaNif, "Ana Ruiz Pérez", "ACME S.L.", "2025-03-01T00:00:00.000Z"}},
     .journal = std::vector<TJournalRow>{{"old", 1}}},

    {.name = "LineBreaksFromTheListCannotForgeLogLines",
     .runs = {List({Emp(kAnaNif, "Ana\r\n2025-01-01 00:00:00 - DELETED 1", "Ruiz", "Pérez", "ACME\nS.L.",
                        {{"01/03/2025", "Fin\r\nde obra"}})})},
     .counters = {1, 0, 0},
     .lines =
         {"INSERTED: id:12345678Z/ name:Ana  2025-01-01 00:00:00 - DELETED 1 Ruiz Pérez/ group:ACME S.L./ "
          "cutDate=2025-03-01T00:00:00.000Z",
          "NEW=12345678Z / Ana  2025-01-01 00:00:00 - DELETED 1 Ruiz Pérez / ACME S.L. / 01/03/2025 / Fin  "
          "de "
          "obra"}},
};

// Goes through the same test body as the first table, so a new check there applies to these rows
// too.
SYNC_ROWS_OVER_SHAPES(RefusalsAndBadRecords, Scenarios, kRefusalsAndBadRecords);

// Puts breaks into the name, company and reason of a good employee and into the nif of a bad one,
// so that both the NEW and the SKIPPED lines are covered. One bad record of two is still not more
// than half, and the run goes on.
TEST_F(SyncRun, NoLineHoldsALineBreakButTheEndLine) {
    Run(List({Emp(kAnaNif, "Ana\nB", "Ruiz", "Pérez", "ACME\r\nS.L.", {{"01/03/2025", "Fin\nX"}}),
              Emp("Q\n1", "A\nB", "C", "D", "E", {{"01/03/2025", "r"}})}));
    // With no lines at all the loop below would pass without having checked anything.
    ASSERT_FALSE(lines.empty());
    for (const auto &l : lines)
        if (l != kEndLine) {
            // Looks for either character, so a lone \r or \n fails as well as the pair.
            EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
        }
}

// The first run has to create the user and the second to rewrite it, which brings out both kinds
// of write: a POST for one user and the bulk PUT.
TEST_F(SyncRun, WritesSendExactlyNameGroupAndExpiry) {
    Run(List({kAna}));
    // Can be asked for after the run at the earliest, since the run creates the group. 0 stands
    // for a group that was not found.
    const int group = GroupId("ACME S.L.");
    ASSERT_NE(group, 0);
    const auto created = sim.Requests();
    // The path is compared whole, because the company group was created before the user by a POST
    // to /api/user_groups.
    auto post = std::find_if(created.begin(), created.end(),
                             [](const auto &r) { return r.method == "POST" && r.path == "/api/users"; });
    ASSERT_NE(post, created.end());
    auto body = json::Parse(post->body);
    // Stops here when the body is not JSON, as the lines below dereference the parsed value.
    ASSERT_TRUE(body) << post->body;
    EXPECT_EQ(json::ValueText(*json::FindPath(*body, "User.user_id")), kAnaNif);
    EXPECT_EQ(json::ValueText(*json::FindPath(*body, "User.name")), "Ana Ruiz Pérez");
    EXPECT_EQ(json::ValueText(*json::FindPath(*body, "User.user_group_id.id")), std::to_string(group));
    EXPECT_EQ(json::ValueText(*json::FindPath(*body, "User.expiry_datetime")), "2025-03-01T00:00:00.000Z");

    Run(List({kAna}));
    const auto rewritten = sim.Requests();
    // The method alone is enough to find it: the first run created the user and had nothing to
    // update.
    auto put =
        std::find_if(rewritten.begin(), rewritten.end(), [](const auto &r) { return r.method == "PUT"; });
    ASSERT_NE(put, rewritten.end());
    EXPECT_EQ(put->path, "/api/users/bulk");
    // Compared as one text, so an extra member, which could overwrite something set by hand in the
    // server, fails the test. It also fixes the order of the members and the group id as a number
    // without quotes.
    EXPECT_EQ(put->body,
              "{\"UserCollection\":{\"rows\":[{\"user_id\":\"12345678Z\",\"name\":\"Ana Ruiz Pérez\","
              "\"user_group_id\":{\"id\":" +
                  std::to_string(group) + "},\"expiry_datetime\":\"2025-03-01T00:00:00.000Z\"}]}}");
    // Every request after the login carries the session.
    for (const auto &r : rewritten)
        if (r.path != "/api/login") {
            // The login is left out because its answer is what provides the session. value_or
            // makes a missing header fail just like an empty one.
            EXPECT_TRUE(!r.Header("bs-session-id").value_or("").empty()) << r.method << " " << r.path;
        }
}

// The run logs in at the stored address read as a BioStar 2 API address; one that is not such an
// address ends it before anything is sent.
TEST_F(SyncRun, TheStoredAddressIsReadAsABioStar2ApiAddress) {
    // The simulator's port is known at run time, so the address is put together here.
    const std::string base = "127.0.0.1:" + std::to_string(sim.Port());
    SetSetting("bs2-api-url", "HTTP://" + base + "/api"); // the same API as .../api/
    Run(List({kAna}));
    // The end line in last place shows that the run got through; one stopped by an error has the
    // error as its last line.
    EXPECT_EQ(lines.back(), kEndLine) << AllLines();
    // Shows that the address without its final slash still leads to the right path, with /api
    // neither lost nor doubled.
    EXPECT_EQ(RequestLines().front(), "POST /api/login");

    // Same host and port as the run that just worked, so the path is the one reason left for
    // refusing it.
    SetSetting("bs2-api-url", "http://" + base + "/biostar/");
    Run(List({kAna}));
    // The whole log is this one line: no login line, no summary and no end line.
    EXPECT_EQ(lines, std::vector<std::string>{"\"for JV in JA do\" ERROR: bs2-api-url: 'http://" + base +
                                              "/biostar/' is not valid: it takes an http:// or https:// "
                                              "address with a host, and no path or the path /api/"});
    EXPECT_TRUE(RequestLines().empty());
}

// The login comes before the journal is touched. In the other order, a run without a session could
// clear the marks or drop rows and then be unable to write a user.
TEST_F(SyncRun, WrongPasswordEndsTheRunBeforeTheJournal) {
    WriteSettings("not-the-password");
    Run(List({kAna}));
    EXPECT_EQ(lines, std::vector<std::string>{"\"for JV in JA do\" ERROR: Error Login"});
    EXPECT_EQ(counters, (TCounters{0, 0, 0}));
    // SQLite leaves a new file at zero bytes until something is written, so the size shows that
    // not even the table was created.
    EXPECT_EQ(std::filesystem::file_size(journalFile), 0u);
    // No logout follows, as there is no session to close.
    EXPECT_EQ(RequestLines(), std::vector<std::string>{"POST /api/login"});
    EXPECT_FALSE(journal.connectat());
}

} // namespace
