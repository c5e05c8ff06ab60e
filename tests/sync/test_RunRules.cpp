// What a run reads once and keeps: the group list (read again only after a creation, or when a
// group went away during the run), E_user_group, and whether unchanged users are written at all.
#include "SyncFixture.h"

#include "Generics/APIRegistry.h"
#include "Generics/Json.h"
#include "Generics/Parameters.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace synctest;

namespace {

const std::vector<std::string> kCompanies = {"ACME S.L.", "Beta Serveis", "Gamma Obras"};

std::string Employee(int i, const std::string &cut = "01/05/2026") {
    return Emp("E" + std::to_string(100 + i), "Name" + std::to_string(i), "First", "Second",
               kCompanies[static_cast<size_t>(i) % kCompanies.size()], {{cut, "Fin"}});
}

class RunRules : public SyncRun {
protected:
    int Searches() const {
        const auto r = RequestLines();
        return static_cast<int>(std::count(r.begin(), r.end(), "POST /api/v2/user_groups/search"));
    }
    // Users written: each creation, each single write, each row of a bulk update.
    int Writes() const {
        int n = 0;
        for (const auto &r : sim.Requests()) {
            if (r.method == "PUT" && r.path == "/api/users/bulk")
                n += static_cast<int>(json::FindPath(*json::Parse(r.body), "UserCollection.rows")->Size());
            else
                n += r.method == "PUT" || (r.method == "POST" && r.path == "/api/users");
        }
        return n;
    }
    // Every employee's user in its company's group, directly below `parent`.
    void ExpectUsersBelow(int employees, const std::string &parent) {
        for (int i = 0; i < employees; ++i) {
            auto u = sim.FindUser("E" + std::to_string(100 + i));
            ASSERT_TRUE(u) << i;
            EXPECT_EQ(GroupNameOf(u->groupId), kCompanies[static_cast<size_t>(i) % kCompanies.size()]) << i;
            for (const auto &g : sim.Groups()) {
                if (g.id == u->groupId) {
                    EXPECT_EQ(GroupNameOf(g.parentId), parent) << i;
                }
            }
        }
    }
    std::string ListOf(int employees) {
        std::vector<std::string> e;
        for (int i = 0; i < employees; ++i)
            e.push_back(Employee(i));
        return List(e);
    }
};

TEST_F(RunRules, TheGroupListIsReadOncePerRunAndAgainOnlyAfterACreation) {
    const int parent = sim.AddGroup("Externos", 1);
    sim.AddGroup("ACME S.L.", parent);
    sim.AddGroup("Beta Serveis", parent);
    const std::string list = ListOf(12);
    // Gamma Obras is missing: created once, and the list read again once.
    Run(list);
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    EXPECT_EQ(Searches(), 2) << ::testing::PrintToString(RequestLines());
    EXPECT_EQ(outcome.counts.created, 12);
    ExpectUsersBelow(12, "Externos");

    Run(list);
    EXPECT_EQ(Searches(), 1);
    EXPECT_EQ(outcome.counts.redated, 12);
    ExpectUsersBelow(12, "Externos");
}

// The documented group search names no parent: the legacy list, read once, does; a group the run
// creates is placed by the id the creation returned, so the list is not read a second time.
TEST_F(RunRules, TheParentsComeFromTheLegacyListOnlyWhereTheSearchLeavesThemOut) {
    auto legacyReads = [&] {
        const auto r = RequestLines();
        return static_cast<int>(std::count(r.begin(), r.end(), "GET /api/user_groups"));
    };
    // An empty tree: the search says it all, and the groups made are placed by their ids.
    Run(ListOf(3));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    EXPECT_EQ(legacyReads(), 0) << ::testing::PrintToString(RequestLines());
    ExpectUsersBelow(3, "Externos");

    Run(ListOf(3));
    EXPECT_EQ(outcome.counts.redated, 3) << AllLines();
    EXPECT_EQ(legacyReads(), 1);
    EXPECT_EQ(Searches(), 1);

    // Rows that name their parents need no other read.
    sim.SetSwitch("group-rows-parent", "on");
    Run(ListOf(3));
    EXPECT_EQ(outcome.counts.redated, 3) << AllLines();
    EXPECT_EQ(legacyReads(), 0);
}

// Where the legacy list cannot be read, the company groups cannot be told apart: nothing is
// created (a group may exist where the search does not show it) and the writes are refused.
TEST_F(RunRules, ParentsThatCannotBeReadCreateNoGroupAndNoUser) {
    sim.AddGroup("ACME S.L.", sim.AddGroup("Externos", 1));
    bs2sim::Fault refused;
    refused.method = "GET";
    refused.path = "user_groups";
    refused.status = 400;
    refused.code = "20";
    refused.message = "Request is forbidden because have no permission.";
    sim.AddFault(refused);
    Run(List({Employee(0), Employee(3)}));
    EXPECT_EQ(outcome.state, syncrun::TRunState::Failed) << AllLines();
    EXPECT_EQ(outcome.message, "2 of 2 changes to BioStar 2 were refused or not answered");
    EXPECT_EQ(outcome.counts.writeRefused, 2);
    EXPECT_TRUE(sim.Users().empty());
    const auto r = RequestLines();
    EXPECT_EQ(std::count(r.begin(), r.end(), "POST /api/user_groups"), 0) << ::testing::PrintToString(r);
    const auto line = LinesStartingWith(
        "Error creating user E100: Error on finging/creating User Group: Externos/ACME S.L.");
    ASSERT_EQ(line.size(), 1u) << AllLines();
    EXPECT_NE(line[0].find("The user groups' parents cannot be read: 20 Request is forbidden"),
              std::string::npos)
        << line[0];
}

// A created group that the search shows without its parent is found by the id the creation
// returned, even where the legacy list is no longer served.
TEST_F(RunRules, ACreatedGroupMissingBelowItsParentIsFoundByItsId) {
    sim.AddGroup("Beta Serveis", sim.AddGroup("Externos", 1));
    bs2sim::Fault gone;
    gone.method = "GET";
    gone.path = "user_groups";
    gone.skip = 1;
    gone.status = 400;
    gone.code = "103";
    sim.AddFault(gone);
    Run(List({Employee(0), Employee(3)})); // both of ACME S.L., which is new
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    EXPECT_EQ(outcome.counts.created, 2);
    ExpectUsersBelow(1, "Externos");
    EXPECT_EQ(sim.FindUser("E103")->groupId, sim.FindUser("E100")->groupId);
    const auto r = RequestLines();
    EXPECT_EQ(std::count(r.begin(), r.end(), "GET /api/user_groups"), 1) << ::testing::PrintToString(r);
}

// A creation the server accepted, and whose group no list then shows: the employees of that
// company are refused, and the name is not created again in the run.
TEST_F(RunRules, AGroupCreatedAndNotFoundIsNeverCreatedTwiceInARun) {
    sim.AddGroup("Beta Serveis", sim.AddGroup("Externos", 1));
    bs2sim::Fault lost; // answers as a creation does, and creates nothing
    lost.method = "POST";
    lost.path = "user_groups";
    lost.body = R"({"Response":{"code":"0","message":"Success"}})";
    sim.AddFault(lost);
    // Three of ACME S.L., which is new, and four of Beta Serveis.
    Run(List({Employee(0), Employee(1), Employee(3), Employee(4), Employee(6), Employee(7), Employee(10)}));
    EXPECT_TRUE(outcome.CompletedWithErrors()) << outcome.message << AllLines();
    EXPECT_EQ(outcome.counts.created, 4);
    EXPECT_EQ(outcome.counts.writeRefused, 3);
    const auto r = RequestLines();
    EXPECT_EQ(std::count(r.begin(), r.end(), "POST /api/user_groups"), 1) << ::testing::PrintToString(r);
    const auto first = LinesStartingWith(
        "Error creating user E100: Error on finging/creating User Group: Externos/ACME S.L.");
    ASSERT_EQ(first.size(), 1u) << AllLines();
    EXPECT_NE(first[0].find("The user group was created but is not listed"), std::string::npos) << first[0];
    for (const char *nif : {"E103", "E106"}) {
        const auto again = LinesStartingWith(std::string("Error creating user ") + nif + ": ");
        ASSERT_EQ(again.size(), 1u) << AllLines();
        EXPECT_NE(again[0].find(
                      "The user group ACME S.L. was created in this run but is not listed below its parent"),
                  std::string::npos)
            << again[0];
    }
    EXPECT_FALSE(sim.FindUser("E100"));
}

TEST_F(RunRules, AGroupDeletedByHandDuringTheRunIsMadeAgainAndTheWriteRetriedOnce) {
    const int parent = sim.AddGroup("Externos", 1);
    const int acme = sim.AddGroup("ACME S.L.", parent);
    sim.AddGroup("Beta Serveis", parent);
    sim.AddGroup("Gamma Obras", parent);
    // One request at a time: employee 0's creation is held back a while, and ACME S.L. goes
    // meanwhile; employee 3 is of ACME S.L. too.
    TAPIRegistry::SetInteger(AppConfFolder, "bs2-connections", 1);
    bs2sim::Fault slow;
    slow.method = "POST";
    slow.path = "users";
    slow.count = 1;
    slow.delay = std::chrono::milliseconds(500);
    sim.AddFault(slow);
    std::thread remover([&] {
        const bool posted = testsupport::WaitUntil(
            [&] {
                for (const auto &r : sim.Requests())
                    if (r.method == "POST" && r.path == "/api/users")
                        return true;
                return false;
            },
            std::chrono::seconds(10));
        if (posted)
            sim.RemoveGroup(acme);
    });
    Run(ListOf(4));
    remover.join();
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    EXPECT_EQ(outcome.counts.writeRefused, 0) << AllLines();
    EXPECT_EQ(outcome.counts.created, 4);
    auto acmeNow = sim.FindGroupByName("ACME S.L.");
    ASSERT_TRUE(acmeNow);
    EXPECT_NE(acmeNow->id, acme);
    EXPECT_EQ(acmeNow->parentId, parent);
    EXPECT_EQ(sim.FindUser("E103")->groupId, acmeNow->id);
    // The refused write, a fresh read, the creation, a read, the write again.
    EXPECT_TRUE(ContainsInOrder(RequestLines(), {"POST /api/users", "POST /api/v2/user_groups/search",
                                                 "POST /api/user_groups", "POST /api/v2/user_groups/search",
                                                 "POST /api/users"}));
}

TEST_F(RunRules, WithWriteUnchangedUsers0OnlyChangedUsersAreWritten) {
    Run(ListOf(6));
    ASSERT_EQ(outcome.counts.created, 6) << AllLines();
    TAPIRegistry::SetInteger(AppConfFolder, "write-unchanged-users", 0);
    // A user moved to another group by hand is not unchanged.
    bs2sim::SimUser moved = *sim.FindUser("E101");
    moved.groupId = 1;
    sim.PutUser(moved);
    std::vector<std::string> e;
    for (int i = 0; i < 6; ++i)
        e.push_back(i == 4 ? Employee(i, "01/09/2026") : Employee(i));
    Run(List(e));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    EXPECT_EQ(Writes(), 2) << ::testing::PrintToString(RequestLines());
    EXPECT_EQ(outcome.counts.unchanged, 4);
    EXPECT_EQ(outcome.counts.redated, 1);
    EXPECT_EQ(outcome.counts.updated, 1);
    EXPECT_EQ(LinesStartingWith("UNCHANGED: id:").size(), 4u) << AllLines();
    EXPECT_EQ(LinesStartingWith("UNCHANGED: id:E100").size(), 1u);
    EXPECT_TRUE(LinesStartingWith("REDATED: id:E100").empty());
    EXPECT_EQ(GroupNameOf(sim.FindUser("E101")->groupId), "Beta Serveis");
    EXPECT_EQ(sim.FindUser("E104")->expiry, dt::Make(2026, 9, 1));
    EXPECT_FALSE(outcome.CompletedWithErrors());
    // The journal is kept as before: every record seen, the changed one replaced.
    EXPECT_EQ(ReadJournal(journalFile).size(), 6u);

    // Nothing changed at all: nothing written.
    Run(List(e));
    EXPECT_EQ(Writes(), 0);
    EXPECT_EQ(outcome.counts.unchanged, 6);
}

TEST_F(RunRules, ParentGroupChangedDuringARunDoesNotSplitIt) {
    syncrun::TRunOptions options;
    options.onApplied = [&](const syncrun::TDecision &, const syncrun::TApplied &) {
        SetSetting("E_user_group", "Otros");
    };
    Run(ListOf(6), true, options);
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    ExpectUsersBelow(6, "Externos");
    EXPECT_FALSE(sim.FindGroupByName("Otros"));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Reading in pages, writing in batches, several requests in flight

namespace {

std::string Leaver(int i) {
    return Emp("E" + std::to_string(100 + i), "Name" + std::to_string(i), "First", "Second",
               kCompanies[static_cast<size_t>(i) % kCompanies.size()],
               {{"01/01/2026", "Alta"}, {"01/03/2026", "Trabajador inactivo"}});
}

// What a run leaves where people read it: its lines, its audit entries, the journal's rows in the
// order they were written, and the users BioStar 2 then holds.
struct TFiles {
    std::vector<std::string> lines, audit, journal, users;
    bool operator==(const TFiles &) const = default;
};

class Batches : public RunRules {
protected:
    std::vector<std::string> audit;
    syncrun::TRunOptions Options(size_t batch) {
        syncrun::TRunOptions o;
        o.batch = batch;
        o.onApplied = [this](const syncrun::TDecision &d, const syncrun::TApplied &a) {
            auto fields = [](const std::optional<syncrun::TUserFields> &f) {
                return f ? f->name + "|" + f->group + "|" + dt::FormatIsoUtc(f->expiry) : std::string("-");
            };
            audit.push_back(d.Nif() + " " + syncrun::ActionName(a.action) + " " +
                            syncrun::ResultName(a.result) + " " + a.code + " " + a.message + " " +
                            fields(d.Before()) + " " + fields(d.After()));
        };
        return o;
    }
    TFiles Files() {
        TFiles f{lines, audit, {}, {}};
        SQLite::Database db(journalFile.string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT dades, llegit FROM last_query ORDER BY rowid");
        while (q.executeStep())
            f.journal.push_back(q.getColumn(0).getString() + " " + std::to_string(q.getColumn(1).getInt()));
        for (const auto &u : sim.Users())
            f.users.push_back(u.userId + " " + u.name + " " + GroupNameOf(u.groupId) + " " +
                              dt::FormatIsoUtc(u.expiry));
        return f;
    }
    // Calls of one kind to a path.
    size_t Calls(const std::string &method, const std::string &path) const {
        size_t n = 0;
        for (const auto &r : sim.Requests())
            n += r.method == method && r.path == path;
        return n;
    }
    // Pages of the whole users list (not those of one group, where orphans are looked for).
    size_t WholeListPages() const {
        size_t n = 0;
        for (const auto &r : sim.Requests())
            n +=
                r.method == "GET" && r.path == "/api/users" && r.query.find("group_id=") == std::string::npos;
        return n;
    }
};

} // namespace

// For the same replies, the log, the audit trail, the journal and BioStar 2 are the same with one
// connection and with four, however the replies interleave: every batch is written in list order.
TEST_F(Batches, ForTheSameRepliesTheFilesAreTheSameWhateverTheConnections) {
    std::vector<std::string> first, second;
    for (int i = 0; i < 20; ++i)
        first.push_back(i == 17 ? Leaver(i) : Employee(i));
    first.push_back(Emp("E 1", "Bad", "Nif", "Here", "ACME S.L.", {{"01/05/2026", "Fin"}}));
    first.push_back(Emp("1", "The", "Administrator", "", "ACME S.L.", {{"01/05/2026", "Fin"}}));
    for (int i = 0; i < 20; ++i) {
        if (i == 3 || i == 8)
            second.push_back(Employee(i, "01/09/2026")); // the cut date moved
        else if (i == 5 || i == 11)
            second.push_back(Leaver(i)); // deleted, which the server refuses
        else
            second.push_back(Employee(i));
    }
    second.push_back(Employee(21));
    second.push_back(Employee(4, "01/04/2026")); // listed twice: the later date is handled
    const std::string initial = sim.Dump();

    std::vector<TFiles> seen;
    for (int connections : {1, 4}) {
        SCOPED_TRACE(connections);
        sim.Seed(initial);
        sim.ClearFaults();
        journal.desconnectar();
        std::filesystem::resize_file(journalFile, 0);
        TAPIRegistry::SetInteger(AppConfFolder, "bs2-connections", connections);
        TAPIRegistry::SetInteger(AppConfFolder, "bs2-page-size", 4);
        audit.clear();
        Run(List(first), true, Options(3));
        ASSERT_TRUE(outcome.Completed()) << AllLines();
        TFiles files = Files();
        bs2sim::Fault refused;
        refused.method = "DELETE";
        refused.path = "users";
        refused.status = 400;
        refused.code = "999";
        refused.message = "Refused";
        sim.AddFault(refused);
        audit.clear();
        Run(List(second), true, Options(3));
        ASSERT_TRUE(outcome.Completed()) << AllLines();
        EXPECT_EQ(outcome.counts.deleteRefused, 2) << AllLines();
        EXPECT_EQ(outcome.counts.updated, 2);
        EXPECT_EQ(outcome.counts.created, 2); // the new employee, and the leaver who is back
        TFiles after = Files();
        for (auto *part : {&after.lines, &after.audit, &after.journal})
            files.lines.insert(files.lines.end(), part->begin(), part->end());
        files.users = after.users;
        seen.push_back(std::move(files));
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].lines, seen[1].lines);
    EXPECT_EQ(seen[0].audit, seen[1].audit);
    EXPECT_EQ(seen[0].journal, seen[1].journal);
    EXPECT_EQ(seen[0].users, seen[1].users);
    // Several batches: the updates went in bulk, three rows at most.
    for (const auto &r : sim.Requests())
        if (r.method == "PUT" && r.path == "/api/users/bulk") {
            EXPECT_LE(json::FindPath(*json::Parse(r.body), "UserCollection.rows")->Size(), 3u);
        }
}

// The users come from the users list, page by page; a server that refuses the list, or that holds
// far more users than the run needs, has them read one by one, with one line saying why.
TEST_F(Batches, UsersAreReadInPagesOrOneByOneWhenThatIsCheaper) {
    TAPIRegistry::SetInteger(AppConfFolder, "bs2-page-size", 2);
    std::vector<std::string> list;
    for (int i = 0; i < 5; ++i)
        list.push_back(Employee(i));
    Run(List(list));
    ASSERT_EQ(outcome.counts.created, 5) << AllLines();
    Run(List(list));
    EXPECT_EQ(outcome.counts.redated, 5) << AllLines();
    // The five: three pages of two.
    EXPECT_EQ(RequestLines()[1], "GET /api/users?limit=2&offset=0&order_by=user_id:false");
    // The later pages are in flight together: either may reach the server first.
    const std::vector<std::string> requests = RequestLines();
    for (const char *page : {"GET /api/users?limit=2&offset=2&order_by=user_id:false",
                             "GET /api/users?limit=2&offset=4&order_by=user_id:false"})
        EXPECT_NE(std::find(requests.begin(), requests.end(), page), requests.end()) << page;
    EXPECT_EQ(WholeListPages(), 3u);
    EXPECT_TRUE(LinesStartingWith("USERS:").empty()) << AllLines();

    // Many more users than employees: one by one.
    for (int i = 0; i < 40; ++i) {
        bs2sim::SimUser u;
        u.userId = "X" + std::to_string(1000 + i);
        sim.PutUser(u);
    }
    syncrun::TRunOptions one;
    one.only = std::set<std::string>{"E102"};
    Run(List(list), true, one);
    EXPECT_EQ(outcome.counts.redated, 1) << AllLines();
    EXPECT_EQ(
        LinesStartingWith("USERS: BioStar 2 holds 45 users and the run needs 1: they are read one by one "
                          "(1 requests rather than 22 more pages)")
            .size(),
        1u)
        << AllLines();
    EXPECT_EQ(Calls("GET", "/api/users"), 1u);
    EXPECT_EQ(Calls("GET", "/api/users/E102"), 1u);

    // A server without the list.
    bs2sim::Fault noList;
    noList.method = "GET";
    noList.path = "users";
    noList.status = 400;
    noList.code = "103";
    noList.message = "Request is not supported";
    sim.AddFault(noList);
    Run(List(list));
    EXPECT_EQ(outcome.counts.redated, 5) << AllLines();
    EXPECT_EQ(
        LinesStartingWith("USERS: BioStar 2 refused its users list (HTTP 400 103 Request is not supported): "
                          "the 5 users are read one by one")
            .size(),
        1u)
        << AllLines();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Calls("GET", "/api/users/E10" + std::to_string(i)), 1u) << i;
}

// A page that cannot be read, or a list that changes while it is read, costs no employee: the
// users not found are read one by one.
TEST_F(Batches, APageThatFailsOrAListThatChangesIsMadeUpOneByOne) {
    TAPIRegistry::SetInteger(AppConfFolder, "bs2-page-size", 2);
    std::vector<std::string> list;
    for (int i = 0; i < 5; ++i)
        list.push_back(Employee(i));
    Run(List(list));
    ASSERT_EQ(outcome.counts.created, 5) << AllLines();
    api.SetReadRetries(0);
    bs2sim::Fault broken;
    broken.method = "GET";
    broken.path = "users";
    broken.skip = 1; // the second page
    broken.count = 1;
    broken.status = 500;
    sim.AddFault(broken);
    Run(List(list));
    EXPECT_EQ(outcome.counts.redated, 5) << AllLines();
    EXPECT_EQ(outcome.counts.created, 0);
    EXPECT_EQ(LinesStartingWith("USERS: a page of the users list could not be read (").size(), 1u)
        << AllLines();

    // A user added by hand between two pages moves the others: those not found are read alone.
    sim.ClearFaults();
    bs2sim::Fault slow;
    slow.method = "GET";
    slow.path = "users";
    slow.skip = 1;
    slow.count = 1;
    slow.delay = std::chrono::milliseconds(300);
    sim.AddFault(slow);
    TAPIRegistry::SetInteger(AppConfFolder, "bs2-connections", 1);
    std::thread adder([&] {
        testsupport::WaitUntil([&] { return Calls("GET", "/api/users") >= 2; }, std::chrono::seconds(10));
        bs2sim::SimUser early;
        early.userId = "0001";
        sim.PutUser(early);
    });
    Run(List(list));
    adder.join();
    EXPECT_EQ(outcome.counts.redated, 5) << AllLines();
    EXPECT_EQ(outcome.counts.created, 0) << "no user is created over one that exists";
}

// Updates go in bulk; a server without the bulk route (the unknown-route answer) has each user
// written on its own from the first refusal on, said once; a bulk answer whose every row failed
// (HTTP 404, as the vendor documents it) is read row by row.
TEST_F(Batches, UpdatesGoInBulkOrOneByOneWhereTheServerHasNoBulkRoute) {
    std::vector<std::string> list;
    for (int i = 0; i < 7; ++i)
        list.push_back(Employee(i));
    Run(List(list));
    ASSERT_EQ(outcome.counts.created, 7) << AllLines();
    Run(List(list), true, Options(3));
    EXPECT_EQ(outcome.counts.redated, 7) << AllLines();
    EXPECT_EQ(Calls("PUT", "/api/users/bulk"), 3u);
    EXPECT_EQ(Writes(), 7);

    bs2sim::Fault noRoute;
    noRoute.method = "PUT";
    noRoute.path = "users/bulk";
    noRoute.status = 400;
    noRoute.code = "103";
    noRoute.message = "Request is not supported";
    sim.AddFault(noRoute);
    TAPIRegistry::SetInteger(AppConfFolder, "bs2-connections", 1);
    Run(List(list), true, Options(3));
    EXPECT_EQ(outcome.counts.redated, 7) << AllLines();
    EXPECT_EQ(Calls("PUT", "/api/users/bulk"), 1u) << "found once per run";
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(Calls("PUT", "/api/users/E10" + std::to_string(i)), 1u) << i;
    ASSERT_EQ(LinesStartingWith("USERS: BioStar 2 has no bulk user update").size(), 1u) << AllLines();
    EXPECT_EQ(LinesStartingWith("USERS: BioStar 2 has no bulk user update")[0],
              "USERS: BioStar 2 has no bulk user update (PUT users/bulk answered HTTP 400 103 Request is not "
              "supported): each user is written on its own");

    sim.ClearFaults();
    bs2sim::Fault allFailed;
    allFailed.method = "PUT";
    allFailed.path = "users/bulk";
    allFailed.count = 1;
    allFailed.status = 404;
    allFailed.body =
        R"({"UserCollection":{"rows":[{"user_id":"E100","ret_code":"224"},{"user_id":"E101","ret_code":)"
        R"("224"},{"user_id":"E102","ret_code":"224"}]},"Response":{"code":"8","message":"All failed"}})";
    sim.AddFault(allFailed);
    Run(List(list), true, Options(3));
    EXPECT_EQ(outcome.counts.writeRefused, 3) << AllLines();
    EXPECT_EQ(outcome.counts.redated, 4);
    EXPECT_EQ(LinesStartingWith("Error updating user E10").size(), 3u) << AllLines();
    EXPECT_EQ(LinesStartingWith("Error updating user E100: 224 ").size(), 1u) << AllLines();
    EXPECT_EQ(Calls("PUT", "/api/users/E100"), 0u) << "a refused row is not written again";
}

// Deletions go in one request per batch; a batch refused is tried one id at a time, so that the
// line names the deletion that failed.
TEST_F(Batches, DeletionsGoTogetherAndARefusedBatchOneByOne) {
    std::vector<std::string> list;
    for (int i = 0; i < 4; ++i)
        list.push_back(Employee(i));
    Run(List(list));
    ASSERT_EQ(outcome.counts.created, 4) << AllLines();
    std::vector<std::string> leave;
    for (int i = 0; i < 4; ++i)
        leave.push_back(Leaver(i));
    TAPIRegistry::SetInteger(AppConfFolder, "bs2-connections", 1);
    bs2sim::Fault refused;
    refused.method = "DELETE";
    refused.path = "users";
    refused.count = 2; // the batch, then the first alone
    refused.status = 400;
    refused.code = "999";
    refused.message = "Refused";
    sim.AddFault(refused);
    Run(List(leave));
    EXPECT_EQ(outcome.counts.deleted, 3) << AllLines();
    EXPECT_EQ(outcome.counts.deleteRefused, 1);
    EXPECT_TRUE(ContainsInOrder(
        lines, {"Error Deleting E100: 999 Refused", "DELETED E101", "DELETED E102", "DELETED E103"}));
    EXPECT_TRUE(ContainsInOrder(RequestLines(), {"DELETE /api/users?id=E100+E101+E102+E103",
                                                 "DELETE /api/users?id=E100", "DELETE /api/users?id=E101"}));
    ASSERT_TRUE(sim.FindUser("E100"));
    EXPECT_FALSE(sim.FindUser("E101"));
}
