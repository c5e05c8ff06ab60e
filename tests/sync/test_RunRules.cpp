// What a run reads once and keeps: the group list (read again only after a creation, or when a
// group went away during the run), E_user_group, and whether unchanged users are written at all.
#include "SyncFixture.h"

#include "Generics/APIRegistry.h"
#include "Generics/Json.h"
#include "Generics/Parameters.h"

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
