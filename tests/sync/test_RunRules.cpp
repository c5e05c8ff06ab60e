// What a run reads once and keeps: the group list (read again only after a creation, or when a
// group went away during the run), E_user_group, and whether unchanged users are written at all.
#include "SyncFixture.h"

#include "Generics/APIRegistry.h"
#include "Generics/Parameters.h"

#include <gtest/gtest.h>

#include <algorithm>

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
    int Writes() const {
        int n = 0;
        for (const auto &r : sim.Requests())
            n += r.method == "PUT" || (r.method == "POST" && r.path == "/api/users");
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
    syncrun::TRunOptions options;
    bool removed = false;
    options.onApplied = [&](const syncrun::TDecision &, const syncrun::TApplied &) {
        if (!removed) {
            sim.RemoveGroup(acme);
            removed = true;
        }
    };
    // Employee 0 is written into ACME S.L., which then goes; employee 3 is of ACME S.L. too.
    Run(ListOf(4), true, options);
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
