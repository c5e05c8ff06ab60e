// Users of the company groups that the list no longer holds (orphans), leavers disabled and then
// deleted after a grace period, and the list of employees whose access ends soon: against the
// BioStar 2 simulator on loopback, with a real journal file.
#include "SyncFixture.h"

#include "Generics/APIRegistry.h"
#include "Generics/Parameters.h"
#include "sync/Brake.h"
#include "sync/Decision.h"
#include "sync/PeopleReport.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <ctime>

using namespace synctest;

namespace {

std::string Active(const std::string &nif, const std::string &cut = "01/05/2030",
                   const std::string &reason = "Fin") {
    return Emp(nif, "Name" + nif, "First", "Second", "ACME S.L.", {{cut, reason}});
}
std::string Leaver(const std::string &nif) {
    return Emp(nif, "Name" + nif, "First", "Second", "ACME S.L.",
               {{"01/01/2026", "Alta"}, {"02/01/2026", "Trabajador inactivo"}});
}

int Count(const std::vector<std::string> &lines, const std::string &line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// dd/mm/yyyy of today plus `days`, in the machine's zone (the list's cut dates are local days).
std::string CutIn(int days) {
    const dt::LocalTime l = dt::ToLocal(std::chrono::system_clock::now() + std::chrono::hours(24) * days);
    char text[16];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d", l.day, l.month, l.year);
    return text;
}

struct TMark {
    std::string userId, since, how;
    bool operator==(const TMark &) const = default;
};
void PrintTo(const TMark &m, std::ostream *os) {
    *os << m.userId << " " << m.since << " " << m.how;
}

class BeyondTheList : public SyncRun {
protected:
    void SetUp() override {
        SyncRun::SetUp();
        // A first run makes the company group and the users of A1, O1 and O2 in it.
        Run(List({Active("A1"), Active("O1"), Active("O2")}));
        ASSERT_TRUE(outcome.Completed()) << AllLines();
        acme = sim.FindUser("A1")->groupId;
    }
    // The journal's marks of users this service expired or disabled.
    std::vector<TMark> Marks() const {
        SQLite::Database db(journalFile.string(), SQLite::OPEN_READONLY);
        std::vector<TMark> marks;
        SQLite::Statement q(db, "SELECT user_id, since, how FROM leaver_since ORDER BY user_id");
        while (q.executeStep())
            marks.push_back(
                {q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString()});
        return marks;
    }
    void BackdateMarks(int days) {
        SQLite::Database db(journalFile.string(), SQLite::OPEN_READWRITE);
        const auto then = std::chrono::time_point_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now() - std::chrono::hours(24) * days);
        SQLite::Statement u(db, "UPDATE leaver_since SET since = ?");
        u.bind(1, dt::FormatIsoUtc(then));
        u.exec();
    }
    int acme = 0;
};

// ---------------------------------------------------------------- orphans

// By default an orphan is only reported: one line a cycle, counted, in the people report, its
// user untouched. Users elsewhere in the tree, user 1 and protected users are never orphans.
TEST_F(BeyondTheList, AnOrphanIsReportedOnceACycleAndKeepsItsAccess) {
    SetSetting("protected-users", "o2");
    bs2sim::SimUser elsewhere;
    elsewhere.userId = "V1"; // a visitor in the top group
    sim.PutUser(elsewhere);
    bs2sim::SimUser admin;
    admin.userId = "1";
    admin.groupId = acme;
    sim.PutUser(admin);
    bs2sim::SimUser deeper; // in a group below the company's, not in the company group itself
    deeper.userId = "S1";
    deeper.groupId = sim.AddGroup("Night shift", acme);
    sim.PutUser(deeper);
    const auto before = *sim.FindUser("O1");

    for (int run = 0; run < 2; ++run) {
        Run(List({Active("A1")}));
        ASSERT_TRUE(outcome.Completed()) << AllLines();
        EXPECT_EQ(LinesStartingWith("ORPHAN: "), std::vector<std::string>{"ORPHAN: id:O1"}) << AllLines();
        EXPECT_EQ(outcome.counts.orphans, 1);
        const auto after = *sim.FindUser("O1");
        EXPECT_EQ(after.expiry, before.expiry);
        EXPECT_FALSE(after.disabled);
        EXPECT_EQ(after.updatedCount, before.updatedCount) << "nothing written";
        ASSERT_TRUE(outcome.people);
        ASSERT_EQ(outcome.people->orphans.size(), 1u);
        EXPECT_EQ(outcome.people->orphans[0].nif, "O1");
        EXPECT_EQ(outcome.people->orphans[0].action, "report");
        EXPECT_EQ(outcome.people->orphans[0].group, "ACME S.L.");
    }
    EXPECT_TRUE(Marks().empty());
}

struct TOrphanCase {
    const char *name;
    const char *action;
    const char *line; // the line of what was done, besides ORPHAN
    std::function<void(const std::optional<bs2sim::SimUser> &)> check;
};
void PrintTo(const TOrphanCase &c, std::ostream *os) {
    *os << c.name;
}

class OrphanActions : public RowsOverShapes<BeyondTheList, TOrphanCase> {};

TEST_P(OrphanActions, OrphanActionSaysWhatHappensToTheUser) {
    const TOrphanCase &c = Param();
    SetSetting("orphan-action", c.action);
    bs2sim::SimUser withCard = *sim.FindUser("O1");
    withCard.cards = {"7"};
    sim.PutUser(withCard);
    Run(List({Active("A1"), Active("O2")}));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    EXPECT_EQ(Count(lines, "ORPHAN: id:O1"), 1) << AllLines();
    if (*c.line) {
        EXPECT_EQ(LinesStartingWith(c.line).size(), 1u) << AllLines();
    }
    c.check(sim.FindUser("O1"));
    EXPECT_EQ(outcome.people->orphans.at(0).action, c.action);
    EXPECT_EQ(outcome.people->orphans.at(0).result, std::string(c.action) == "report" ? "" : "ok");
    // The others are untouched.
    EXPECT_FALSE(sim.FindUser("O2")->disabled);
}

const TOrphanCase kOrphanCases[] = {
    {"Report", "report", "",
     [](const std::optional<bs2sim::SimUser> &u) {
         ASSERT_TRUE(u);
         EXPECT_FALSE(u->disabled);
         EXPECT_EQ(u->expiry, dt::Make(2030, 5, 1));
     }},
    {"Expire", "expire", "EXPIRED: id:O1/ cutDate=",
     [](const std::optional<bs2sim::SimUser> &u) {
         ASSERT_TRUE(u);
         EXPECT_LT(u->expiry, std::chrono::system_clock::now() + std::chrono::hours(14));
         EXPECT_EQ(u->cards, std::vector<std::string>{"7"});
     }},
    {"Disable", "disable", "DISABLED: id:O1",
     [](const std::optional<bs2sim::SimUser> &u) {
         ASSERT_TRUE(u);
         EXPECT_TRUE(u->disabled);
         EXPECT_EQ(u->expiry, dt::Make(2030, 5, 1)) << "only the flag is written";
         EXPECT_EQ(u->cards, std::vector<std::string>{"7"});
     }},
    {"Delete", "delete", "DELETED O1", [](const std::optional<bs2sim::SimUser> &u) { EXPECT_FALSE(u); }},
};

SYNC_ROWS_OVER_SHAPES(Orphans, OrphanActions, kOrphanCases);

TEST_F(BeyondTheList, OrphanDeletionsCountForTheBrake) {
    SetSetting("orphan-action", "delete");
    for (int i = 0; i < 5; ++i) {
        bs2sim::SimUser u;
        u.userId = "Z" + std::to_string(i);
        u.groupId = acme;
        sim.PutUser(u);
    }
    // Seven orphans (O1, O2, Z0..Z4) against a list of one: above delete-brake-min (5).
    Run(List({Active("A1")}));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    ASSERT_TRUE(outcome.brake);
    EXPECT_TRUE(outcome.brake->held);
    EXPECT_EQ(outcome.counts.held, 7);
    EXPECT_EQ(outcome.counts.deleted, 0);
    EXPECT_TRUE(sim.FindUser("Z0"));
    EXPECT_EQ(LinesStartingWith("BRAKE: 7 deletions held").size(), 1u) << AllLines();

    // Released by nif, as the operator approves them: the next cycle deletes them.
    syncrun::StoreBrakeRelease(dir.withSeparator(), outcome.brake->users, outcome.ended);
    Run(List({Active("A1")}));
    EXPECT_EQ(outcome.counts.deleted, 7) << AllLines();
    EXPECT_FALSE(sim.FindUser("Z0"));
}

// A list without one usable employee would make everybody an orphan: nobody is acted on.
TEST_F(BeyondTheList, AnEmptyListMakesNoOrphans) {
    SetSetting("orphan-action", "delete");
    Run("[]");
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    EXPECT_TRUE(LinesStartingWith("ORPHAN: ").empty()) << AllLines();
    EXPECT_EQ(LinesStartingWith("ORPHANS: the employee list holds no usable employee").size(), 1u)
        << AllLines();
    EXPECT_TRUE(sim.FindUser("O1"));
}

// A server that refuses the users of a group: no orphan is found, the cycle says why and goes on.
TEST_F(BeyondTheList, AnUnreadableGroupListFindsNoOrphanAndTheRunGoesOn) {
    SetSetting("orphan-action", "delete");
    // The run's own read of the users list is refused too: its users are then read one by one, and
    // the orphans by company group, which is refused as well.
    bs2sim::Fault refuse;
    refuse.method = "GET";
    refuse.path = "users";
    refuse.status = 403;
    refuse.code = "20";
    refuse.message = "Permission denied";
    sim.AddFault(refuse);
    Run(List({Active("A1")}));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    const auto said = LinesStartingWith("ORPHANS: ");
    ASSERT_EQ(said.size(), 1u) << AllLines();
    EXPECT_NE(said[0].find("403"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find(": orphans cannot be found this cycle"), std::string::npos) << said[0];
    EXPECT_TRUE(sim.FindUser("O1"));
    EXPECT_FALSE(outcome.people->orphanProblem.empty());
}

// A whole run finds its orphans in the pages of the users list it reads anyway; where it reads its
// users one by one (a server far larger than the list), it reads the company groups' users.
TEST_F(BeyondTheList, TheOrphansComeFromTheRunsOwnPagesOrFromTheCompanyGroups) {
    auto groupReads = [&] {
        int n = 0;
        for (const auto &r : sim.Requests())
            n +=
                r.method == "GET" && r.path == "/api/users" && r.query.find("group_id=") != std::string::npos;
        return n;
    };
    Run(List({Active("A1")}));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    const std::vector<std::string> orphans{"ORPHAN: id:O1", "ORPHAN: id:O2"};
    EXPECT_EQ(LinesStartingWith("ORPHAN: "), orphans) << AllLines();
    EXPECT_EQ(groupReads(), 0);

    // Three pages of other users for one employee: reading each user is cheaper.
    TAPIRegistry::SetInteger(AppConfFolder, "bs2-page-size", 1);
    for (int i = 0; i < 3; ++i) {
        bs2sim::SimUser other;
        other.userId = "V" + std::to_string(i);
        sim.PutUser(other);
    }
    sim.ClearRequests();
    Run(List({Active("A1")}));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    EXPECT_EQ(LinesStartingWith("ORPHAN: "), orphans) << AllLines();
    EXPECT_GT(groupReads(), 0) << AllLines();
}

// ---------------------------------------------------------------- leavers disabled

// Over every dialect: the flag comes back as a string or as a JSON boolean.
class DisableOverShapes : public OverShapes<BeyondTheList> {};

TEST_P(DisableOverShapes, ALeaverIsDisabledWithItsCardsAndEnabledWhenActiveAgain) {
    SetSetting("leaver-action", "disable");
    bs2sim::SimUser withCard = *sim.FindUser("O1");
    withCard.cards = {"7"};
    sim.PutUser(withCard);

    Run(List({Active("A1"), Leaver("O1"), Active("O2")}));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    EXPECT_EQ(Count(lines, "DISABLED: id:O1"), 1) << AllLines();
    EXPECT_EQ(outcome.counts.disabled, 1);
    auto u = sim.FindUser("O1");
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->disabled);
    EXPECT_EQ(u->cards, std::vector<std::string>{"7"});
    const auto marks = Marks();
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].userId, "O1");
    EXPECT_EQ(marks[0].how, "disable");

    // Already disabled: the mark keeps its first date, and with write-unchanged-users 0 nothing
    // more is written.
    TAPIRegistry::SetInteger(AppConfFolder, "write-unchanged-users", 0);
    Run(List({Active("A1"), Leaver("O1"), Active("O2")}));
    EXPECT_EQ(outcome.counts.disabled, 0) << AllLines();
    EXPECT_EQ(Count(lines, "UNCHANGED: id:O1"), 1) << AllLines();
    EXPECT_EQ(Marks(), marks);

    // Listed as active again within the grace period: the same user, enabled, its cards intact.
    Run(List({Active("A1"), Active("O1", "01/06/2030"), Active("O2")}));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    EXPECT_EQ(Count(lines, "ENABLED: id:O1"), 1) << AllLines();
    EXPECT_EQ(outcome.counts.enabled, 1);
    u = sim.FindUser("O1");
    EXPECT_FALSE(u->disabled);
    EXPECT_EQ(u->cards, std::vector<std::string>{"7"});
    EXPECT_EQ(u->expiry, dt::Make(2030, 6, 1));
    EXPECT_TRUE(Marks().empty());
}

SYNC_OVER_SHAPES(DisableOverShapes);

// A user disabled by hand is left so: only what this service disabled it enables again.
TEST_F(BeyondTheList, AUserDisabledByHandStaysDisabled) {
    bs2sim::SimUser u = *sim.FindUser("O1");
    u.disabled = true;
    sim.PutUser(u);
    Run(List({Active("A1"), Active("O1", "01/07/2030"), Active("O2")}));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    EXPECT_TRUE(LinesStartingWith("ENABLED: ").empty()) << AllLines();
    EXPECT_TRUE(sim.FindUser("O1")->disabled);
    EXPECT_EQ(sim.FindUser("O1")->expiry, dt::Make(2030, 7, 1));
}

struct TGraceCase {
    const char *name;
    const char *leaverAction;
    int afterDays; // leaver-delete-after-days
    int markedAgo; // days since the mark
    bool deleted;
};

class GracePeriod : public BeyondTheList, public ::testing::WithParamInterface<TGraceCase> {};

TEST_P(GracePeriod, AUserThisServiceTookAccessFromIsDeletedOnceTheDaysHavePassed) {
    const TGraceCase &c = GetParam();
    SetSetting("leaver-action", c.leaverAction);
    TAPIRegistry::SetInteger(AppConfFolder, "leaver-delete-after-days", c.afterDays);
    const std::string list = List({Active("A1"), Leaver("O1"), Active("O2")});
    Run(list);
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    ASSERT_EQ(Marks().size(), 1u);
    EXPECT_EQ(Marks()[0].how, c.leaverAction);
    BackdateMarks(c.markedAgo);

    Run(list);
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    EXPECT_EQ(!sim.FindUser("O1"), c.deleted) << AllLines();
    EXPECT_EQ(Count(lines, "DELETED O1"), c.deleted ? 1 : 0) << AllLines();
    // Deleted: the mark goes with the user.
    EXPECT_EQ(Marks().empty(), c.deleted);
}

const TGraceCase kGraceCases[] = {
    {"DisabledWithinTheDays", "disable", 30, 29, false},
    {"DisabledTheDaysAgo", "disable", 30, 30, true},
    {"ExpiredLongAgo", "expire", 30, 45, true},
    {"NeverWithZero", "disable", 0, 4000, false},
};

INSTANTIATE_TEST_SUITE_P(Leavers, GracePeriod, ::testing::ValuesIn(kGraceCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A disabled orphan goes through the same grace period as a leaver.
TEST_F(BeyondTheList, ADisabledOrphanIsDeletedAfterTheGracePeriod) {
    SetSetting("orphan-action", "disable");
    TAPIRegistry::SetInteger(AppConfFolder, "leaver-delete-after-days", 10);
    Run(List({Active("A1"), Active("O2")}));
    ASSERT_TRUE(sim.FindUser("O1")->disabled) << AllLines();
    BackdateMarks(11);
    Run(List({Active("A1"), Active("O2")}));
    EXPECT_FALSE(sim.FindUser("O1")) << AllLines();
    EXPECT_TRUE(Marks().empty());
}

// ---------------------------------------------------------------- expiring soon

TEST_F(BeyondTheList, TheExpiringListHoldsTheActiveEmployeesWhoseAccessEndsWithinTheDays) {
    Run(List({Active("A1", CutIn(3), "Falta ITA"), Active("O1", CutIn(20)), Active("O2", CutIn(-2)),
              Leaver("L1")}));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    ASSERT_TRUE(outcome.people);
    ASSERT_EQ(outcome.people->expiring.size(), 1u) << AllLines();
    const syncrun::TExpiring &e = outcome.people->expiring[0];
    EXPECT_EQ(e.nif, "A1");
    EXPECT_EQ(e.company, "ACME S.L.");
    EXPECT_EQ(e.reason, "Falta ITA");
    EXPECT_EQ(e.cutDate, CutIn(3));
    EXPECT_GE(e.daysLeft, 3); // plus E_inc_cut_date
    // The plan gives the same list for any horizon.
    TVorlanToBS2 planner(api, journal);
    auto doc = json::Parse(List({Active("A1", CutIn(3), "Falta ITA"), Active("O1", CutIn(20))}));
    const syncrun::TPlan plan = planner.Plan(doc.get(), dir.withSeparator());
    EXPECT_EQ(syncrun::ExpiringEmployees(plan.decisions, plan.generated, 14).size(), 1u);
    EXPECT_EQ(syncrun::ExpiringEmployees(plan.decisions, plan.generated, 60).size(), 2u);
}

// ---------------------------------------------------------------- plan and explain

TEST_F(BeyondTheList, PlanListsOrphansAndExplainOfAnOrphanDecidesIt) {
    SetSetting("orphan-action", "disable");
    TVorlanToBS2 planner(api, journal);
    auto doc = json::Parse(List({Active("A1"), Active("O2")}));
    const syncrun::TPlan plan = planner.Plan(doc.get(), dir.withSeparator());
    const auto orphan = std::find_if(plan.decisions.begin(), plan.decisions.end(),
                                     [](const syncrun::TDecision &d) { return d.orphan; });
    ASSERT_NE(orphan, plan.decisions.end());
    EXPECT_EQ(orphan->Nif(), "O1");
    EXPECT_STREQ(syncrun::ShownAction(*orphan), "orphan");
    EXPECT_STREQ(syncrun::OrphanActionName(*orphan), "disable");
    EXPECT_EQ(syncrun::CountActions(plan.decisions)[syncrun::TAction::Orphan], 1);
    EXPECT_FALSE(sim.FindUser("O1")->disabled) << "a plan changes nothing";

    // Asked for by its nif, as explain does (the cycle's view): the orphan alone.
    const syncrun::TPlan one =
        planner.Plan(doc.get(), dir.withSeparator(), std::set<std::string>{"o1"}, false, true);
    ASSERT_EQ(one.decisions.size(), 1u);
    EXPECT_TRUE(one.decisions[0].orphan);
    EXPECT_NE(one.decisions[0].Reason().find("orphan-action is \"disable\""), std::string::npos)
        << one.decisions[0].Reason();
}

} // namespace
