// Safety of access rights against the BioStar 2 simulator: company groups only below the parent,
// the deletion brake and its release, protected users, leavers expired instead of deleted,
// incomplete leaver records, and names cleaned before they reach BioStar 2 or the journal.
#include "SyncFixture.h"

#include "Generics/APIRegistry.h"
#include "Generics/Parameters.h"
#include "sync/Brake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>

using namespace synctest;
using syncrun::TAction;

namespace {

const TCut kLeft{"02/01/2026", "Trabajador inactivo"};

std::string Active(const std::string &nif, const std::string &company = "ACME S.L.",
                   const std::string &cut = "01/05/2026") {
    return Emp(nif, "Name" + nif, "First", "Second", company, {{cut, "Fin"}});
}
std::string Leaver(const std::string &nif) {
    return Emp(nif, "Name" + nif, "First", "Second", "ACME S.L.", {{"01/01/2026", "Alta"}, kLeft});
}

int Count(const std::vector<std::string> &lines, const std::string &line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

class Safety : public SyncRun {
protected:
    void SetInteger(const std::string &name, int32_t value) {
        TAPIRegistry::SetInteger(AppConfFolder, name, value);
    }
    void SeedUser(const std::string &nif, int groupId = 1, std::vector<std::string> cards = {}) {
        bs2sim::SimUser u;
        u.userId = nif;
        u.name = "Name" + nif + " First Second";
        u.groupId = groupId;
        u.cards = std::move(cards);
        sim.PutUser(u);
    }
    int Requests(const std::string &line) const { return Count(RequestLines(), line); }
    int RequestsStartingWith(const std::string &prefix) const {
        const auto all = RequestLines();
        return static_cast<int>(std::count_if(all.begin(), all.end(),
                                              [&](const std::string &r) { return r.rfind(prefix, 0) == 0; }));
    }
    std::string ParentNameOf(const std::string &nif) const {
        auto u = sim.FindUser(nif);
        for (const auto &g : sim.Groups())
            if (u && g.id == u->groupId)
                return GroupNameOf(g.parentId);
        return "<no user " + nif + ">";
    }
};

// ---------------------------------------------------------------- company groups

struct TCollision {
    const char *name;
    std::string company;
    std::function<void(bs2sim::Bs2Sim &)> seed;
};

class GroupCollisions : public Safety, public ::testing::WithParamInterface<TCollision> {};

TEST_P(GroupCollisions, ACompanyGetsItsOwnGroupBelowTheParent) {
    const TCollision &c = GetParam();
    sim.AddGroup("Externos", 1);
    c.seed(sim);
    const auto before = sim.Groups();
    const std::string list = List({Active("12345678Z", c.company)});
    Run(list);
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    auto user = sim.FindUser("12345678Z");
    ASSERT_TRUE(user);
    EXPECT_EQ(GroupNameOf(user->groupId), c.company);
    EXPECT_EQ(ParentNameOf("12345678Z"), "Externos");
    for (const auto &g : before)
        EXPECT_NE(g.id, user->groupId) << "the user went into the existing group " << g.name;

    // The next run finds that group again: nothing created, the user stays.
    Run(list);
    EXPECT_EQ(Requests("POST /api/user_groups"), 0) << AllLines();
    EXPECT_EQ(sim.FindUser("12345678Z")->groupId, user->groupId);
}

const TCollision kCollisions[] = {
    {"NamedLikeTheTopGroup", "All Users", [](bs2sim::Bs2Sim &) {}},
    {"NamedLikeTheParentItself", "Externos", [](bs2sim::Bs2Sim &) {}},
    {"NamedLikeAGroupOfAnotherBranch", "Maintenance",
     [](bs2sim::Bs2Sim &s) { s.AddGroup("Maintenance", s.AddGroup("Staff", 1)); }},
    {"NamedLikeAGroupBelowTheCompanyGroups", "Visitors",
     [](bs2sim::Bs2Sim &s) {
         s.AddGroup("Visitors", s.AddGroup("Beta Serveis", s.FindGroupByName("Externos")->id));
     }},
};
INSTANTIATE_TEST_SUITE_P(Companies, GroupCollisions, ::testing::ValuesIn(kCollisions),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Safety, AfterTheParentGroupChangesUsersMoveBelowTheNewParent) {
    const std::string list = List({Active("12345678Z"), Active("X1234567L", "Beta Serveis")});
    Run(list);
    ASSERT_EQ(ParentNameOf("12345678Z"), "Externos");
    SetSetting("E_user_group", "Contratas");
    Run(list);
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    EXPECT_EQ(ParentNameOf("12345678Z"), "Contratas");
    EXPECT_EQ(ParentNameOf("X1234567L"), "Contratas");
    EXPECT_EQ(GroupNameOf(sim.FindUser("12345678Z")->groupId), "ACME S.L.");
    EXPECT_EQ(GroupNameOf(sim.FindGroupByName("Contratas")->parentId), "All Users");
}

// ---------------------------------------------------------------- names

TEST_F(Safety, NamesAreCleanBeforeTheyReachBioStarOrTheJournal) {
    const std::string bad = Emp("12345678Z", "Ana\tMar\x01ia", "Ruiz\x7F", "P\xff\xfe", "ACME\nS.L.",
                                {{"01/05/2026", "Fin\xc3"}});
    Run(List({bad}));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    auto user = sim.FindUser("12345678Z");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->name, "Ana Mar ia Ruiz  P\uFFFD\uFFFD");
    EXPECT_EQ(GroupNameOf(user->groupId), "ACME S.L.");
    const auto rows = ReadJournal(journalFile);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].dades, "12345678ZAna Mar iaRuiz P\uFFFD\uFFFDACME S.L.01/05/2026Fin\uFFFD");
    // The next run meets the same clean record: unchanged.
    Run(List({bad}));
    EXPECT_EQ(counters, (TCounters{0, 0, 1}));
}

// ---------------------------------------------------------------- the deletion brake

struct TBrakeCase {
    const char *name;
    int32_t count, percent;
    int employees, deletions;
    bool held;
};

class BrakeLimits : public Safety, public ::testing::WithParamInterface<TBrakeCase> {};

TEST_P(BrakeLimits, HoldEveryDeletionAboveALimitAndNothingElse) {
    const TBrakeCase &c = GetParam();
    SetInteger("delete-brake-count", c.count);
    SetInteger("delete-brake-percent", c.percent);
    std::vector<std::string> elements;
    for (int i = 0; i < c.employees; ++i) {
        const std::string nif = "N" + std::to_string(1000 + i);
        if (i < c.deletions) {
            SeedUser(nif);
            elements.push_back(Leaver(nif));
        } else {
            elements.push_back(Active(nif));
        }
    }
    Run(List(elements));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    const int users = static_cast<int>(sim.Users().size());
    // The active employees are written either way.
    EXPECT_EQ(outcome.counts.created, c.employees - c.deletions);
    if (c.held) {
        EXPECT_EQ(RequestsStartingWith("DELETE "), 0);
        EXPECT_EQ(users, c.employees);
        EXPECT_EQ(outcome.counts.deleted, 0);
        EXPECT_EQ(outcome.counts.held, c.deletions);
        ASSERT_TRUE(outcome.brake);
        EXPECT_TRUE(outcome.brake->held);
        EXPECT_TRUE(outcome.CompletedWithErrors());
        const auto brake = LinesStartingWith("BRAKE: ");
        ASSERT_EQ(brake.size(), 1u) << AllLines();
        EXPECT_EQ(brake[0].rfind("BRAKE: " + std::to_string(c.deletions) + " deletions held (limit ", 0), 0u)
            << brake[0];
    } else {
        EXPECT_EQ(users, c.employees - c.deletions);
        EXPECT_EQ(outcome.counts.deleted, c.deletions);
        EXPECT_EQ(outcome.counts.held, 0);
        EXPECT_FALSE(outcome.brake);
        EXPECT_FALSE(outcome.CompletedWithErrors());
        EXPECT_TRUE(LinesStartingWith("BRAKE: ").empty()) << AllLines();
    }
}

const TBrakeCase kBrakeCases[] = {
    {"CountBelow", 3, 0, 10, 2, false},
    {"CountAt", 3, 0, 10, 3, false},
    {"CountAbove", 3, 0, 10, 4, true},
    {"PercentBelow", 0, 10, 30, 2, false},
    {"PercentAt", 0, 10, 30, 3, false},
    {"PercentAbove", 0, 10, 30, 4, true},
    {"BothOff", 0, 0, 10, 8, false},
    {"TheSmallerLimitHolds", 5, 10, 20, 3, true},
    {"DefaultsOnAShortList", 50, 10, 9, 1, true},
};
INSTANTIATE_TEST_SUITE_P(Limits, BrakeLimits, ::testing::ValuesIn(kBrakeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Safety, ABrakeReleaseServesOneCycleThenTheBrakeIsArmedAgain) {
    SetInteger("delete-brake-count", 2);
    auto wave = [&](int from) {
        std::vector<std::string> elements;
        for (int i = from; i < from + 3; ++i) {
            SeedUser("L" + std::to_string(i));
            elements.push_back(Leaver("L" + std::to_string(i)));
        }
        return List(elements);
    };
    const std::string first = wave(1);
    Run(first);
    ASSERT_TRUE(outcome.brake && outcome.brake->held);
    EXPECT_EQ(sim.Users().size(), 3u);

    // What "brake release" stores: the number held.
    syncrun::StoreBrakeRelease(dir.withSeparator(), outcome.brake->deletions);
    Run(first);
    EXPECT_EQ(outcome.counts.deleted, 3) << AllLines();
    EXPECT_TRUE(sim.Users().empty());
    ASSERT_TRUE(outcome.brake);
    EXPECT_FALSE(outcome.brake->held);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / syncrun::kBrakeReleaseFileName));

    // Another wave: held again.
    Run(wave(10));
    EXPECT_EQ(outcome.counts.deleted, 0);
    EXPECT_EQ(outcome.counts.held, 3);

    // A release for fewer than the run would delete holds them all, and is used up.
    syncrun::StoreBrakeRelease(dir.withSeparator(), 2);
    Run(wave(10));
    EXPECT_EQ(outcome.counts.deleted, 0);
    EXPECT_EQ(outcome.counts.held, 3);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / syncrun::kBrakeReleaseFileName));

    // A run of a few employees neither uses nor clears a release.
    syncrun::StoreBrakeRelease(dir.withSeparator(), 3);
    syncrun::TRunOptions only;
    only.only = std::set<std::string>{"L10"};
    Run(wave(10), true, only);
    EXPECT_EQ(outcome.counts.held, 1);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / syncrun::kBrakeReleaseFileName));
}

// ---------------------------------------------------------------- leavers and protected users

TEST_F(Safety, InactiveWorkersWithoutAUserCostNoDeletion) {
    Run(List({Leaver("G1"), Leaver("G2"), Active("A1")}));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    EXPECT_EQ(RequestsStartingWith("DELETE "), 0);
    EXPECT_EQ(Count(lines, "ABSENT: id:G1"), 1) << AllLines();
    EXPECT_EQ(Count(lines, "ABSENT: id:G2"), 1) << AllLines();
    EXPECT_EQ(outcome.counts.absent, 2);
    EXPECT_EQ(outcome.counts.deleted, 0);
}

TEST_F(Safety, ProtectedUsersAreNeverWrittenOrDeleted) {
    SetSetting("protected-users", "P1, P2  P3");
    SeedUser("P1");
    SeedUser("P2");
    Run(List({Active("P1", "ACME S.L.", "01/07/2026"), Leaver("P2"), Active("P1"), Active("A1")}));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    for (const auto &r : RequestLines()) {
        EXPECT_EQ(r.find("P1"), std::string::npos) << r;
        EXPECT_EQ(r.find("P2"), std::string::npos) << r;
    }
    EXPECT_EQ(Count(lines, "PROTECTED: id:P1"), 1) << AllLines();
    EXPECT_EQ(Count(lines, "PROTECTED: id:P2"), 1) << AllLines();
    EXPECT_TRUE(LinesStartingWith("PROTECTED: id:P3").empty());
    // P1 is listed twice and, like any nif, handled once.
    EXPECT_EQ(outcome.counts.protectedUsers, 2);
    EXPECT_EQ(sim.FindUser("P1")->name, "NameP1 First Second");
    EXPECT_TRUE(sim.FindUser("P2"));
    EXPECT_TRUE(sim.FindUser("A1"));
}

TEST_F(Safety, ASettingsValueAgainstItsRuleEndsTheRunBeforeAnyChange) {
    SetSetting("leaver-action", "archive");
    SeedUser("L1");
    Run(List({Leaver("L1"), Active("A1")}));
    EXPECT_EQ(outcome.state, syncrun::TRunState::Failed);
    EXPECT_NE(outcome.message.find("leaver-action"), std::string::npos) << outcome.message;
    EXPECT_TRUE(sim.FindUser("L1"));
    EXPECT_FALSE(sim.FindUser("A1"));
}

// 23:59 of the day before `t`, in the machine's calendar, as BioStar 2 receives every expiry.
std::string DayBefore2359(dt::TDateTime t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm = *std::localtime(&secs);
    tm.tm_mday -= 1;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    std::mktime(&tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT23:59:00.000Z", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return buf;
}

TEST_F(Safety, LeaverActionExpireKeepsTheUserItsCardsAndEndsItsValidity) {
    SetSetting("leaver-action", "expire");
    SeedUser("L1", 1, {"501", "502"});
    Run(List({Leaver("L1"), Leaver("G1")}));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    auto user = sim.FindUser("L1");
    ASSERT_TRUE(user);
    const std::string expiry = DayBefore2359(outcome.started);
    EXPECT_EQ(dt::FormatIsoUtc(user->expiry), expiry);
    EXPECT_EQ(user->cards, (std::vector<std::string>{"501", "502"}));
    EXPECT_EQ(user->name, "NameL1 First Second");
    EXPECT_EQ(Count(lines, "EXPIRED: id:L1/ cutDate=" + expiry), 1) << AllLines();
    EXPECT_EQ(Count(lines, "ABSENT: id:G1"), 1) << AllLines();
    EXPECT_EQ(outcome.counts.expired, 1);
    for (const auto &r : sim.Requests()) {
        EXPECT_NE(r.method, "DELETE");
        if (r.method == "PUT") {
            // Only the expiry is written.
            EXPECT_EQ(r.body, "{\"UserCollection\":{\"rows\":[{\"user_id\":\"L1\",\"expiry_datetime\":\"" +
                                  expiry + "\"}]}}");
        }
        EXPECT_FALSE(r.method == "POST" && r.path == "/api/users") << "a leaver got a user";
    }

    // An expiry already in the past is never moved later.
    bs2sim::SimUser earlier = *sim.FindUser("L1");
    earlier.expiry = dt::Make(2024, 3, 1);
    sim.PutUser(earlier);
    Run(List({Leaver("L1")}));
    EXPECT_EQ(sim.FindUser("L1")->expiry, dt::Make(2024, 3, 1));

    // Back at work: a new expiry as any employee.
    Run(List({Emp("L1", "NameL1", "First", "Second", "ACME S.L.",
                  {{"02/01/2026", "Trabajador inactivo"}, {"01/09/2026", "Alta"}})}));
    EXPECT_EQ(sim.FindUser("L1")->expiry, dt::Make(2026, 9, 1)) << AllLines();
    EXPECT_EQ(GroupNameOf(sim.FindUser("L1")->groupId), "ACME S.L.");
}

TEST_F(Safety, InactiveWorkersWithAnIncompleteRecordAreStillRemoved) {
    SeedUser("I1");
    SeedUser("I2");
    SeedUser("A9");
    // No name member; an earlier cut date that cannot be read; an active one without a company.
    const std::string noName =
        R"({"nif":"I1","firstSurname":"F","secondSurname":"S","nameCompany":"ACME S.L.",
        "datesCortsCenters":[{"cutDate":"02/01/2026","reason":"Trabajador inactivo"}]})";
    const std::string badEarlierDate = R"({"nif":"I2","name":"N","firstSurname":"F","secondSurname":"S",
        "nameCompany":"ACME S.L.","datesCortsCenters":[{"cutDate":"31/02/2025","reason":"Alta"},
        {"cutDate":"02/01/2026","reason":"Trabajador inactivo"}]})";
    const std::string activeNoCompany = R"({"nif":"A9","name":"N","firstSurname":"F","secondSurname":"S",
        "datesCortsCenters":[{"cutDate":"02/01/2026","reason":"Fin"}]})";
    Run(List({noName, badEarlierDate, activeNoCompany}));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    EXPECT_FALSE(sim.FindUser("I1"));
    EXPECT_FALSE(sim.FindUser("I2"));
    EXPECT_TRUE(sim.FindUser("A9"));
    EXPECT_TRUE(ContainsInOrder(
        lines,
        {"SKIPPED: employee 1 (I1 /  F S / ACME S.L.): member 'name' is missing; an inactive worker: the "
         "leaver action applies",
         "DELETED I1"}));
    EXPECT_EQ(LinesStartingWith("SKIPPED: employee 2 (I2 / N F S / ACME S.L.): ").size(), 1u) << AllLines();
    EXPECT_EQ(
        LinesStartingWith("SKIPPED: employee 3 (A9 / N F S / ): member 'nameCompany' is missing").size(), 1u)
        << AllLines();
    EXPECT_EQ(outcome.counts.deleted, 2);
    EXPECT_EQ(outcome.counts.skipped, 1);
    EXPECT_TRUE(ReadJournal(journalFile).empty());
}

} // namespace
