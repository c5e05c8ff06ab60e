// Safety of access rights against the BioStar 2 simulator: company groups only below the parent,
// the deletion brake and its release, protected users, leavers expired instead of deleted,
// incomplete leaver records, and names cleaned before they reach BioStar 2 or the journal.
#include "SyncFixture.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/Parameters.h"
#include "Generics/StrUtils.h"
#include "sync/Brake.h"
#include "sync/Decision.h"
#include "sync/GroupNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>

using namespace synctest;
using syncrun::TAction;

namespace {

// Dates are day/month/year, so this one is 2 January 2026. The record with the latest date
// decides, and this reason is what marks a worker as gone.
const TCut kLeft{"02/01/2026", "Trabajador inactivo"};

// The reason "Fin" leaves the worker active, and the cut date becomes the user's expiry. The name
// is built from the nif so that a user put in with SeedUser already carries the name the list
// gives.
std::string Active(const std::string &nif, const std::string &company = "ACME S.L.",
                   const std::string &cut = "01/05/2026") {
    return Emp(nif, "Name" + nif, "First", "Second", company, {{cut, "Fin"}});
}
// The earlier "Alta" record makes the inactive one win by its later date, not by being the sole
// record.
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
    // Puts the user straight into the simulator, as one that existed before the run, with no
    // journal row. A leaver needs this to weigh on the brake: without a user it is merely reported
    // as absent. Group 1 is the top group, and the expiry stays at the simulator's default.
    void SeedUser(const std::string &nif, int groupId = 1, std::vector<std::string> cards = {}) {
        bs2sim::SimUser u;
        u.userId = nif;
        u.name = "Name" + nif + " First Second";
        u.groupId = groupId;
        u.cards = std::move(cards);
        sim.PutUser(u);
    }
    // Compares whole request lines, and counts those of the latest run, so a second Run can be
    // checked on its own.
    int Requests(const std::string &line) const { return Count(RequestLines(), line); }
    int RequestsStartingWith(const std::string &prefix) const {
        const auto all = RequestLines();
        return static_cast<int>(std::count_if(all.begin(), all.end(),
                                              [&](const std::string &r) { return r.rfind(prefix, 0) == 0; }));
    }
    // Goes from the user to its group and from there to that group's parent. Without such a user
    // or group it returns a marker text instead of failing, so the comparison in the test shows
    // which nif was missing.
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
    // Called once "Externos" exists, so a row may add groups below it.
    std::function<void(bs2sim::Bs2Sim &)> seed;
};

// Found by GoogleTest through argument-dependent lookup. It makes a failing case print its name
// instead of the raw bytes of a struct that holds a std::function.
void PrintTo(const TCollision &c, std::ostream *os) {
    *os << c.name;
}

class GroupCollisions : public RowsOverShapes<Safety, TCollision> {};

TEST_P(GroupCollisions, ACompanyGetsItsOwnGroupBelowTheParent) {
    const TCollision &c = Param();
    sim.AddGroup("Externos", 1);
    c.seed(sim);
    // Taken after the seeding, so it holds the groups the company could be confused with. The
    // group the user ends in must not be among them, which proves that a new one was made.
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
    // The first run left two groups of the same name in the tree. Matching by name alone could
    // pick the wrong one, and not recognising its own would create a third.
    EXPECT_EQ(Requests("POST /api/user_groups"), 0) << AllLines();
    EXPECT_EQ(sim.FindUser("12345678Z")->groupId, user->groupId);
}

// Each row offers a group with the company's name in a wrong place: the top, the parent itself,
// another branch, or a level too deep. What has to match is the name together with the direct
// parent.
const TCollision kCollisions[] = {
    {"NamedLikeTheTopGroup", "All Users", [](bs2sim::Bs2Sim &) {}},
    {"NamedLikeTheParentItself", "Externos", [](bs2sim::Bs2Sim &) {}},
    {"NamedLikeAGroupOfAnotherBranch", "Maintenance",
     [](bs2sim::Bs2Sim &s) { s.AddGroup("Maintenance", s.AddGroup("Staff", 1)); }},
    {"NamedLikeAGroupBelowTheCompanyGroups", "Visitors",
     [](bs2sim::Bs2Sim &s) {
         // Builds Externos/Beta Serveis/Visitors. This "Visitors" is below the parent but not
         // directly, so a search through the whole subtree would wrongly accept it.
         s.AddGroup("Visitors", s.AddGroup("Beta Serveis", s.FindGroupByName("Externos")->id));
     }},
};
SYNC_ROWS_OVER_SHAPES(Companies, GroupCollisions, kCollisions);

// Company names that BioStar 2 would cut to one group name: the first to take it keeps it, the
// other gets a name of its own, and each keeps its group whatever order the list comes in.
TEST_F(Safety, CompaniesAlikeInTheirFirst48CharactersGetGroupsOfTheirOwn) {
    // Exactly as long as a group name may be, so whatever is appended is cut off and the companies
    // below collide.
    const std::string common = "Construcciones y Reformas Integrales del Noroest"; // 48 characters
    ASSERT_EQ(strutil::Utf8Length(common), 48u);
    const std::string north = common + " Norte S.L.", south = common + " Sur S.L.";
    // The distinct name keeps 41 characters of the original, then "~", then 6 characters that
    // depend on the full company name: 41 + 1 + 6 = 48. It has to come out the same on every call,
    // or the company would get another group in a later run, and it has to differ between
    // companies that share the cut name.
    const std::string distinct = syncrun::DistinctGroupName(south);
    EXPECT_EQ(strutil::Utf8Length(distinct), 48u);
    EXPECT_EQ(distinct.rfind("Construcciones y Reformas Integrales del ~", 0), 0u) << distinct;
    EXPECT_EQ(distinct, syncrun::DistinctGroupName(south));
    EXPECT_NE(distinct, syncrun::DistinctGroupName(north));

    // N1 comes first in the list, so its company takes the plain cut name and the other one gets
    // the distinct name.
    Run(List({Active("N1", north), Active("S1", south)}));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    EXPECT_EQ(GroupNameOf(sim.FindUser("N1")->groupId), common);
    EXPECT_EQ(GroupNameOf(sim.FindUser("S1")->groupId), distinct);
    EXPECT_EQ(ParentNameOf("S1"), "Externos");
    EXPECT_EQ(Count(lines, "GROUP: \"" + south +
                               "\" shares its first 48 characters with another company (\"" + north +
                               "\"): its user group is \"" + distinct + "\""),
              1)
        << AllLines();

    // The other order, and a newcomer alike: every company keeps the group it was given.
    Run(List(
        {Active("S2", south), Active("S1", south), Active("N1", north), Active("W1", common + " Oeste")}));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    EXPECT_EQ(GroupNameOf(sim.FindUser("N1")->groupId), common);
    EXPECT_EQ(GroupNameOf(sim.FindUser("S1")->groupId), distinct);
    EXPECT_EQ(GroupNameOf(sim.FindUser("S2")->groupId), distinct);
    EXPECT_EQ(GroupNameOf(sim.FindUser("W1")->groupId), syncrun::DistinctGroupName(common + " Oeste"));
    // The two users from the first run are written again, while S2 and W1 are creations and do not
    // count here.
    EXPECT_EQ(outcome.counts.updated + outcome.counts.redated, 2) << "N1 and S1 stay where they are";

    // A company whose name fits keeps it, even against a name stored for a longer one.
    syncrun::TGroupNames stored{{north, common}};
    const syncrun::TGroupNaming fits = syncrun::NameGroups({north, common}, stored);
    EXPECT_EQ(fits.distinct,
              (std::map<std::string, std::string>{{north, syncrun::DistinctGroupName(north)}}));
}

TEST_F(Safety, AfterTheParentGroupChangesUsersMoveBelowTheNewParent) {
    const std::string list = List({Active("12345678Z"), Active("X1234567L", "Beta Serveis")});
    Run(list);
    ASSERT_EQ(ParentNameOf("12345678Z"), "Externos");
    // The company groups below "Externos" still exist, but they no longer match because their
    // parent differs. The run creates "Contratas" below the top group, new company groups below
    // that, and moves the users.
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
    // Covers a tab, two control characters, a line break, two bytes that are not UTF-8 and a UTF-8
    // sequence cut short at the end of the text.
    const std::string bad = Emp("12345678Z", "Ana\tMar\x01ia", "Ruiz\x7F", "P\xff\xfe", "ACME\nS.L.",
                                {{"01/05/2026", "Fin\xc3"}});
    Run(List({bad}));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    auto user = sim.FindUser("12345678Z");
    ASSERT_TRUE(user);
    // A control character becomes a space and an invalid byte becomes U+FFFD. "Ruiz" plus 0x7F
    // turns into "Ruiz ", and the space that joins the surnames gives the second blank before "P".
    EXPECT_EQ(user->name, "Ana Mar ia Ruiz  P\uFFFD\uFFFD");
    EXPECT_EQ(GroupNameOf(user->groupId), "ACME S.L.");
    const auto rows = ReadJournal(journalFile);
    ASSERT_EQ(rows.size(), 1u);
    // The journal text is the cleaned fields joined without a separator, hence a single blank
    // after "Ruiz" here.
    EXPECT_EQ(rows[0].dades, "12345678ZAna Mar iaRuiz P\uFFFD\uFFFDACME S.L.01/05/2026Fin\uFFFD");
    // The next run meets the same clean record: unchanged.
    Run(List({bad}));
    // The third counter is the unchanged one. The record must be cleaned before it is compared
    // with the journal: the raw text would differ from the stored one on each run and the user
    // would look changed every time.
    EXPECT_EQ(counters, (TCounters{0, 0, 1}));
}

// ---------------------------------------------------------------- the deletion brake

// The rule over list sizes and counts, as the run evaluates it: the count limit alone, or the
// share of the list once the losses number delete-brake-min or more.
struct TRuleCase {
    // A count or percent of 0 switches that rule off. The minimum applies to the percent rule
    // alone.
    const char *name;
    int32_t count, percent, minimum;
    int employees, losses;
    bool held;
};

class BrakeRule : public ::testing::TestWithParam<TRuleCase> {};

TEST_P(BrakeRule, HoldsAboveTheCountOrAboveTheShareFromTheMinimumOn) {
    const TRuleCase &c = GetParam();
    syncrun::TRunSettings settings;
    settings.brakeCount = c.count;
    settings.brakePercent = c.percent;
    settings.brakeMin = c.minimum;
    std::vector<std::string> losses;
    for (int i = 0; i < c.losses; ++i)
        losses.push_back("N" + std::to_string(i));
    // No release is passed in, so exceeding a limit and being held must coincide here. They part
    // once a release lets an exceeded brake go.
    const syncrun::TBrake b =
        syncrun::EvaluateBrake(losses, c.employees, settings, syncrun::TLossKind::Delete);
    EXPECT_EQ(b.held, c.held) << syncrun::BrakeText(b);
    EXPECT_EQ(b.exceeded, c.held);
    // A negative limit means that no rule is on. Otherwise the limit is the largest number of
    // losses that still goes through, so the number printed in the log must lead to the same
    // verdict as the rule itself.
    EXPECT_EQ(b.held, b.Limit() >= 0 && c.losses > b.Limit()) << "the line's limit is the rule's";
}

// With 10 % and a minimum of 5, 40 employees have a share of 4: four losses are not above it, five
// are, and five also reach the minimum. Ten employees have a share of 1, yet four losses pass
// because they are below the minimum. With 2000 employees the share is 200, so the count of 50
// decides and 51 is held.
const TRuleCase kRuleCases[] = {
    // The defaults (50, 10 %, 5) on small sites: a share of a short list is 0.
    {"ThreeEmployeesOneLeaver", 50, 10, 5, 3, 1, false},
    {"TenEmployeesFourLeavers", 50, 10, 5, 10, 4, false},
    {"TenEmployeesFiveLeavers", 50, 10, 5, 10, 5, true},
    {"FortyEmployeesFourLeavers", 50, 10, 5, 40, 4, false},
    {"FortyEmployeesFiveLeavers", 50, 10, 5, 40, 5, true},
    {"HundredEmployeesTenLeavers", 50, 10, 5, 100, 10, false},
    {"HundredEmployeesElevenLeavers", 50, 10, 5, 100, 11, true},
    {"TwoThousandAtTheCount", 50, 10, 5, 2000, 50, false},
    {"TwoThousandAboveTheCount", 50, 10, 5, 2000, 51, true},
    {"NoListAtAll", 50, 10, 5, 0, 4, false},
    // Each rule alone.
    {"CountHoldsBelowTheMinimum", 3, 0, 5, 10, 4, true},
    {"CountAt", 3, 0, 5, 10, 3, false},
    {"PercentWithoutMinimum", 0, 10, 0, 30, 4, true},
    {"PercentAtTheShareWithoutMinimum", 0, 10, 0, 30, 3, false},
    {"PercentBelowItsMinimum", 0, 10, 8, 30, 7, false},
    {"PercentAtItsMinimum", 0, 10, 8, 30, 8, true},
    {"AMinimumOfOneIsTheShareAlone", 0, 10, 1, 9, 1, true},
    {"BothOff", 0, 0, 5, 10, 8, false},
};
// GoogleTest builds the test names from these, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(SizesAndCounts, BrakeRule, ::testing::ValuesIn(kRuleCases),
                         [](const auto &info) { return std::string(info.param.name); });

// No minimum here: these cases run with the default of delete-brake-min, which is 5.
struct TBrakeCase {
    const char *name;
    int32_t count, percent;
    int employees, deletions;
    bool held;
};

void PrintTo(const TBrakeCase &c, std::ostream *os) {
    *os << c.name;
}

class BrakeLimits : public RowsOverShapes<Safety, TBrakeCase> {};

TEST_P(BrakeLimits, HoldEveryDeletionAboveALimitAndNothingElse) {
    const TBrakeCase &c = Param();
    SetInteger("delete-brake-count", c.count);
    SetInteger("delete-brake-percent", c.percent);
    std::vector<std::string> elements;
    for (int i = 0; i < c.employees; ++i) {
        const std::string nif = "N" + std::to_string(1000 + i);
        // The leavers get a user, since there must be something to delete. The active ones get
        // none, so each of them shows up as a creation and proves that the brake does not stop
        // other writes.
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
        EXPECT_EQ(static_cast<int>(outcome.brake->users.size()), c.deletions);
        // The name and company let a person recognise who is held. The company comes from the
        // employee list, as the seeded user sits in the top group.
        EXPECT_EQ(outcome.brake->users[0],
                  (syncrun::THeldUser{"N1000", "NameN1000 First Second", "ACME S.L."}));
        // The run itself completes, but held deletions make it count as completed with errors so
        // that somebody looks at it.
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

// Thirty employees at 10 % have a share of 3: four deletions exceed it but stay below the minimum
// of 5, five are held. In "TheSmallerLimitHolds" 50 % of 20 would allow 10, but the count allows
// 5, so six are held.
const TBrakeCase kBrakeCases[] = {
    {"CountBelow", 3, 0, 10, 2, false},
    {"CountAt", 3, 0, 10, 3, false},
    {"CountAbove", 3, 0, 10, 4, true},
    {"PercentBelowTheMinimum", 0, 10, 30, 4, false},
    {"PercentAboveTheShareAndTheMinimum", 0, 10, 30, 5, true},
    {"BothOff", 0, 0, 10, 8, false},
    {"TheSmallerLimitHolds", 5, 50, 20, 6, true},
    {"DefaultsLetAShortListsLeaverGo", 50, 10, 3, 1, false},
};
SYNC_ROWS_OVER_SHAPES(Limits, BrakeLimits, kBrakeCases);

TEST_F(Safety, AReleaseApprovesTheUsersHeldAndNoOthers) {
    SetInteger("delete-brake-count", 2);
    // Seeds the users as well as listing them, because those of an earlier wave may have been
    // deleted by then.
    auto wave = [&](int from, int n) {
        std::vector<std::string> elements;
        for (int i = from; i < from + n; ++i) {
            SeedUser("L" + std::to_string(i));
            elements.push_back(Leaver("L" + std::to_string(i)));
        }
        return elements;
    };
    const std::vector<std::string> first = wave(1, 3);
    Run(List(first));
    ASSERT_TRUE(outcome.brake && outcome.brake->held);
    ASSERT_EQ(outcome.brake->users.size(), 3u);
    EXPECT_EQ(sim.Users().size(), 3u);
    const std::vector<syncrun::THeldUser> held = outcome.brake->users;
    const std::string folder = dir.withSeparator();

    // Another wave of the same size after the release: held, and the release is used up.
    syncrun::StoreBrakeRelease(folder, held, outcome.ended);
    Run(List(wave(10, 3)));
    EXPECT_EQ(outcome.counts.deleted, 0) << AllLines();
    EXPECT_EQ(outcome.counts.held, 3);
    EXPECT_EQ(LinesStartingWith("BRAKE: 3 deletions held (").size(), 1u) << AllLines();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / syncrun::kBrakeReleaseFileName));

    // The users released, with one newcomer the limit lets through: all go, once.
    syncrun::StoreBrakeRelease(folder, held, outcome.ended);
    std::vector<std::string> approved = first;
    approved.push_back(wave(20, 1)[0]);
    // Four deletions exceed the limit of 2, but three are released and the one left over is within
    // it. The brake is therefore reported as exceeded and not held.
    Run(List(approved));
    EXPECT_EQ(outcome.counts.deleted, 4) << AllLines();
    ASSERT_TRUE(outcome.brake);
    EXPECT_FALSE(outcome.brake->held);
    EXPECT_EQ(LinesStartingWith("BRAKE: 4 deletions released (").size(), 1u) << AllLines();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / syncrun::kBrakeReleaseFileName));

    // The users released within a larger wave of others: all held again.
    syncrun::StoreBrakeRelease(folder, {{"L10", "", ""}}, outcome.ended);
    std::vector<std::string> mixed = wave(10, 3);
    for (const auto &e : wave(30, 3))
        mixed.push_back(e);
    Run(List(mixed));
    EXPECT_EQ(outcome.counts.deleted, 0);
    EXPECT_EQ(outcome.counts.held, 6);
    EXPECT_EQ(LinesStartingWith("BRAKE: 6 deletions held (").size(), 1u) << AllLines();

    // A run of a few employees neither uses nor clears a release.
    syncrun::StoreBrakeRelease(folder, {{"L10", "", ""}, {"L11", "", ""}, {"L12", "", ""}}, outcome.ended);
    syncrun::TRunOptions only;
    only.only = std::set<std::string>{"L10"};
    // L10 stays held although one deletion is within the limit of 2 and the release names it. Were
    // the release consumed here, the approval would be gone before the full run it was meant for.
    Run(List(wave(10, 3)), true, only);
    EXPECT_EQ(outcome.counts.held, 1);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / syncrun::kBrakeReleaseFileName));
}

TEST_F(Safety, AReleaseByNumberOrDamagedReleasesNobody) {
    SetInteger("delete-brake-count", 1);
    std::vector<std::string> elements;
    for (const char *nif : {"L1", "L2"}) {
        SeedUser(nif);
        elements.push_back(Leaver(nif));
    }
    // Three unusable files: a bare number, nifs given as one text, and something that is not JSON.
    // Reading them directly throws, but a run must survive that, say why, and go on as if nothing
    // had been released.
    for (const char *file : {R"({"deletions":2})", R"({"nifs":"L1 L2"})", "not json"}) {
        testsupport::WriteFileText(dir.path() / syncrun::kBrakeReleaseFileName, file);
        EXPECT_THROW(syncrun::ReadBrakeRelease(dir.withSeparator()), AppError) << file;
        Run(List(elements));
        EXPECT_EQ(outcome.counts.held, 2) << file << "\n" << AllLines();
        EXPECT_EQ(LinesStartingWith("BRAKE: ").size(), 2u) << AllLines(); // why, and what it held
    }
}

TEST_F(Safety, ExpiriesWeighOnTheBrakeAsDeletionsDo) {
    SetSetting("leaver-action", "expire");
    std::vector<std::string> elements;
    // With 20 employees the share is 2, but the minimum lets up to four through, hence the limit
    // of 4 in the line below. The 15 leavers are well above it.
    for (int i = 0; i < 20; ++i) {
        const std::string nif = "X" + std::to_string(100 + i);
        SeedUser(nif);
        elements.push_back(i < 15 ? Leaver(nif) : Active(nif));
    }
    Run(List(elements));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    EXPECT_EQ(outcome.counts.expired, 0);
    EXPECT_EQ(outcome.counts.held, 15);
    EXPECT_EQ(LinesStartingWith("BRAKE: 15 expirations held (limit 4: ").size(), 1u) << AllLines();
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(sim.FindUser("X" + std::to_string(100 + i))->expiry, dt::Make(2030, 12, 31, 23, 59)) << i;

    // Released: they expire; the next run finds them expired, which takes nothing away.
    syncrun::StoreBrakeRelease(dir.withSeparator(), outcome.brake->users, outcome.ended);
    Run(List(elements));
    EXPECT_EQ(outcome.counts.expired, 15) << AllLines();
    Run(List(elements));
    // The same 15 leavers are still in the list. If users who have already expired kept counting
    // as losses, the brake would trip again on each later run.
    EXPECT_EQ(outcome.counts.held, 0) << AllLines();
    EXPECT_FALSE(outcome.brake);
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
    // Any blank apart, and letters in either case: "p2" protects P2.
    SetSetting("protected-users", "p1,\tp2\r\nP3");
    SeedUser("P1");
    SeedUser("P2");
    Run(List({Active("P1", "ACME S.L.", "01/07/2026"), Leaver("P2"), Active("P1"), Active("A1")}));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    // Looks at the method, path and query of the requests: the protected users are not even asked
    // for by their id.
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

TEST_F(Safety, ASettingsValueAgainstItsRuleEndsTheRunBeforeAnyRequest) {
    // "archive" is not one of the accepted actions. The run has to stop as a whole: even A1, whom
    // the setting does not concern, is not created.
    SetSetting("leaver-action", "archive");
    SeedUser("L1");
    Run(List({Leaver("L1"), Active("A1")}));
    EXPECT_EQ(outcome.state, syncrun::TRunState::Failed);
    EXPECT_NE(outcome.message.find("leaver-action"), std::string::npos) << outcome.message;
    EXPECT_TRUE(sim.FindUser("L1"));
    EXPECT_FALSE(sim.FindUser("A1"));
    // Checked before the login: no session is opened, none left behind.
    EXPECT_TRUE(RequestLines().empty()) << ::testing::PrintToString(RequestLines());

    // Plan is called directly here, without Run around it, so it has to check the settings and
    // close its session by itself.
    TVorlanToBS2 planner(api, journal);
    auto doc = json::Parse(List({Leaver("L1")}));
    EXPECT_THROW(planner.Plan(doc.get(), dir.withSeparator()), AppError);
    EXPECT_TRUE(RequestLines().empty());
    EXPECT_EQ(sim.SessionCount(), 0u);

    // A plan that fails after its login (no journal where it looks) logs out.
    SetSetting("leaver-action", "delete");
    // The settings are valid now, so Plan gets as far as the login and then fails on the folder
    // that does not exist. The session count shows that the exception did not leave a session
    // open.
    EXPECT_THROW(planner.Plan(doc.get(), (dir.path() / "nowhere").string() + "/"), std::exception);
    EXPECT_EQ(RequestLines().front(), "POST /api/login");
    EXPECT_EQ(sim.SessionCount(), 0u);
}

// 23:59 of the day before `t`, in the machine's calendar, as BioStar 2 receives every expiry.
std::string DayBefore2359(dt::TDateTime t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm = *std::localtime(&secs);
    // On the first of a month this gives day 0, which mktime turns into the last day of the month
    // before: 1 March 2026 becomes 28 February. Noon and an unknown daylight-saving flag keep a
    // clock change from shifting the date.
    tm.tm_mday -= 1;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    std::mktime(&tm);
    char buf[64];
    // Prints the local calendar date and adds the "Z" as plain text, with no conversion to UTC,
    // because that is the form in which the expiry is sent.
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
    // Derived from the start of the run and not from the current time, so a run that passes
    // midnight still matches.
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
    // Far earlier than the day before the run. Writing the usual expiry would prolong the user's
    // validity, so the date must stay as it is.
    earlier.expiry = dt::Make(2024, 3, 1);
    sim.PutUser(earlier);
    Run(List({Leaver("L1")}));
    EXPECT_EQ(sim.FindUser("L1")->expiry, dt::Make(2024, 3, 1));

    // Back at work: a new expiry as any employee.
    Run(List({Emp("L1", "NameL1", "First", "Second", "ACME S.L.",
                  {{"02/01/2026", "Trabajador inactivo"}, {"01/09/2026", "Alta"}})}));
    // The later "Alta" record outweighs the inactive one, so its cut date, 1 September 2026,
    // replaces the expiry in the past and the user goes into its company's group.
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
    // 31 February does not exist, so the earlier record is unreadable. The later one still says
    // that the worker is inactive, and that is enough to remove the user.
    const std::string badEarlierDate = R"({"nif":"I2","name":"N","firstSurname":"F","secondSurname":"S",
        "nameCompany":"ACME S.L.","datesCortsCenters":[{"cutDate":"31/02/2025","reason":"Alta"},
        {"cutDate":"02/01/2026","reason":"Trabajador inactivo"}]})";
    // An active worker without a company cannot be placed in a group. The record is left out and
    // the existing user stays untouched.
    const std::string activeNoCompany = R"({"nif":"A9","name":"N","firstSurname":"F","secondSurname":"S",
        "datesCortsCenters":[{"cutDate":"02/01/2026","reason":"Fin"}]})";
    Run(List({noName, badEarlierDate, activeNoCompany}));
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    EXPECT_FALSE(sim.FindUser("I1"));
    EXPECT_FALSE(sim.FindUser("I2"));
    EXPECT_TRUE(sim.FindUser("A9"));
    // The line gives the position in the list counting from 1, and the missing name shows as a
    // blank. The reason is logged before the deletion, so the log explains why an incomplete
    // record still had an effect.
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
    // Three SKIPPED lines but a count of one: the two inactive workers were acted on and count as
    // deleted instead.
    EXPECT_EQ(outcome.counts.skipped, 1);
    EXPECT_TRUE(ReadJournal(journalFile).empty());
}

} // namespace
