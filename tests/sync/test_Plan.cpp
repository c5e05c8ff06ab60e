// The plan agrees with the run that follows it: the changes BioStar 2 receives, and the state it
// ends in, are exactly the planned ones; and making the plan changes nothing.
#include "SyncFixture.h"

#include "Generics/StrUtils.h"

#include "Generics/APIRegistry.h"
#include "Generics/Json.h"
#include "Generics/Parameters.h"
#include "bs2_api/BS2_API_CustomTypes.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace synctest;
using syncrun::TAction;

namespace {

// Each record below stands for one case, and the plan tests expect a fixed action for each nif.
// Changing a date or company here can therefore change the expected actions further down.
const std::string kNew = Emp("N1111111A", "Nuria", "Nova", "Nou", "ACME S.L.", {{"01/05/2026", "Fin"}});
// The before and after records of Carles differ only in the end date, 01/05/2026 against
// 01/07/2026. That alone must make him an Update.
const std::string kChangedBefore =
    Emp("C2222222B", "Carles", "Canvi", "Cap", "ACME S.L.", {{"01/05/2026", "Fin"}});
const std::string kChangedAfter =
    Emp("C2222222B", "Carles", "Canvi", "Cap", "ACME S.L.", {{"01/07/2026", "Fin"}});
const std::string kSame = Emp("S3333333C", "Sara", "Same", "Sol", "Beta Serveis", {{"01/05/2026", "Fin"}});
// Both leavers carry the same entries, ending in "Trabajador inactivo". What separates them is
// BioStar 2: Dani is given a user there and becomes a Delete, while Gina has none and is Absent.
const std::string kLeaverWithUser = Emp("D4444444D", "Dani", "Done", "Dur", "ACME S.L.",
                                        {{"01/01/2026", "Alta"}, {"02/01/2026", "Trabajador inactivo"}});
const std::string kLeaverGone = Emp("G5555555E", "Gina", "Gone", "Gil", "ACME S.L.",
                                    {{"01/01/2026", "Alta"}, {"02/01/2026", "Trabajador inactivo"}});
const std::string kDeletedByHand =
    Emp("H6666666F", "Hugo", "Hand", "Hom", "Beta Serveis", {{"01/05/2026", "Fin"}});
const std::string kNewCompany =
    Emp("K7777777G", "Kai", "Kompany", "Kor", "Gamma Obras", {{"01/05/2026", "Fin"}});
// February has no 31st day, so this record has no usable date and must be skipped without stopping
// the others.
const std::string kBad = Emp("B8888888H", "Bad", "Date", "Rec", "ACME S.L.", {{"31/02/2026", "Fin"}});
// The id 1 is protected without being named in any setting, as the table row that sets
// protected-users shows too.
const std::string kAdmin = Emp("1", "Admin", "Is", "Protected", "ACME S.L.", {{"01/05/2026", "Fin"}});

// What the requests did to users, sorted: "create <nif>", "write <nif>", "delete <nif>" (each
// row of a bulk update and each id of a deletion apart). Requests in flight together come in any
// order.
std::vector<std::string> Changes(const std::vector<bs2sim::LoggedRequest> &requests,
                                 std::vector<std::string> &groups) {
    // The bulk path has to be tested before the general PUT branch, which would otherwise report
    // it as a write to a user called "bulk".
    std::vector<std::string> out;
    for (const auto &r : requests) {
        if (r.method == "POST" && r.path == "/api/users") {
            out.push_back("create " + json::ValueText(*json::FindPath(*json::Parse(r.body), "User.user_id")));
        } else if (r.method == "PUT" && r.path == "/api/users/bulk") {
            const auto body = json::Parse(r.body);
            for (const auto &row : json::FindPath(*body, "UserCollection.rows")->GetArray())
                out.push_back("write " + json::ValueText(*json::FindFirst(row, "user_id")));
        } else if (r.method == "PUT") {
            out.push_back("write " + r.path.substr(std::string("/api/users/").size()));
        } else if (r.method == "DELETE") {
            // The first three characters of the query are the prefix before the ids, and the ids
            // are joined with '+'. A deletion of A1+B2 therefore gives two lines, "delete A1" and
            // "delete B2".
            for (const auto &id : strutil::Split(r.query.substr(3), '+'))
                out.push_back("delete " + id);
        } else if (r.method == "POST" && r.path == "/api/user_groups") {
            // Group names are appended in the order of the requests and are not sorted, so
            // comparing them with groupsToCreate checks the order as well. The caller passes an
            // empty vector, because nothing here clears it.
            groups.push_back(json::ValueText(*json::FindPath(*json::Parse(r.body), "UserGroup.name")));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

class Plans : public SyncRun {
protected:
    // Clearing the log first means that the requests read after this call begin with those of the
    // plan.
    syncrun::TPlan PlanOf(const std::string &listJson,
                          const std::optional<std::set<std::string>> &only = std::nullopt) {
        doc_ = json::Parse(listJson);
        sim.ClearRequests();
        TVorlanToBS2 sync(api, journal);
        return sync.Plan(doc_.get(), dir.withSeparator(), only);
    }
    // Plan receives the list as a bare pointer. Keeping the document in the fixture lets it
    // outlive PlanOf, until the next call replaces it.
    json::DocumentPtr doc_;
};

class PlanOverShapes : public OverShapes<Plans> {};

TEST_P(PlanOverShapes, ThePlanIsWhatTheRunThenDoes) {
    // The first run: everybody who will be "known" next time.
    Run(List({kChangedBefore, kSame, kDeletedByHand}));
    // Dani is put straight into the simulator, so he has a user but no journal row from the first
    // run.
    bs2sim::SimUser leaver;
    leaver.userId = "D4444444D";
    leaver.name = "Dani Done Dur";
    sim.PutUser(leaver);
    ASSERT_EQ(outcome.state, syncrun::TRunState::Completed);
    // The user of an employee the journal knows was deleted by hand meanwhile.
    {
        auto state = json::Parse(sim.Dump());
        auto &users = (*state)["users"];
        for (auto *it = users.Begin(); it != users.End(); ++it)
            if (json::ValueText((*it)["user_id"]) == "H6666666F") {
                // Erasing invalidates the iterator, so the loop must end here. The journal row
                // stays, and that is the point: a known record whose user is missing must be
                // planned as a Create.
                users.Erase(it);
                break;
            }
        sim.Seed(json::ToText(*state));
    }
    const std::string list = List({kNew, kChangedAfter, kSame, kLeaverWithUser, kLeaverGone, kDeletedByHand,
                                   kNewCompany, kBad, kAdmin});
    const auto journalBefore = ReadJournal(journalFile);
    const std::string stateBefore = sim.Dump();

    const syncrun::TPlan plan = PlanOf(list);
    // Making the plan wrote nothing: reads, the login and the logout only.
    for (const auto &r : sim.Requests()) {
        // The group search is a POST that only reads, so the method alone cannot tell a read from
        // a write.
        const bool read = r.method == "GET" || r.path == "/api/login" || r.path == "/api/logout" ||
                          r.path == "/api/v2/user_groups/search";
        EXPECT_TRUE(read) << r.method << " " << r.path;
    }
    EXPECT_EQ(ReadJournal(journalFile), journalBefore);
    EXPECT_EQ(sim.Dump(), stateBefore);

    // The map keeps one action per nif, which loses nothing here because the nine nifs are all
    // different.
    std::map<std::string, TAction> actions;
    for (const auto &d : plan.decisions)
        actions[d.Nif()] = d.action;
    // Sara's record is the same as in the first run, yet she is a Redate and not Unchanged,
    // because with the settings of this test users are written even when nothing differs. The
    // checks on NoChange below tell her write from a real Update.
    const std::map<std::string, TAction> expected = {
        {"N1111111A", TAction::Create}, {"C2222222B", TAction::Update}, {"S3333333C", TAction::Redate},
        {"D4444444D", TAction::Delete}, {"G5555555E", TAction::Absent}, {"H6666666F", TAction::Create},
        {"K7777777G", TAction::Create}, {"B8888888H", TAction::Skip},   {"1", TAction::Protected},
    };
    EXPECT_EQ(actions, expected);
    EXPECT_EQ(plan.groupsToCreate, std::vector<std::string>{"Gamma Obras"});
    // The count covers every record in the list, including the skipped and the protected one.
    EXPECT_EQ(plan.employees, 9);
    for (const auto &d : plan.decisions)
        if (d.action == TAction::Redate) {
            EXPECT_TRUE(d.NoChange()) << d.Nif();
        } else if (d.action == TAction::Update) {
            EXPECT_FALSE(d.NoChange()) << d.Nif();
        }

    // The run then sends exactly the planned changes and ends in the planned state.
    Run(list);
    ASSERT_EQ(outcome.state, syncrun::TRunState::Completed) << AllLines();
    std::vector<std::string> groups;
    // The plan itself sent only reads, so each change found in the log now comes from the run.
    const auto changes = Changes(sim.Requests(), groups);
    std::vector<std::string> planned;
    // Absent, Skip and Protected add no line to the planned changes. A request for one of those
    // nifs would therefore make the comparison fail.
    for (const auto &d : plan.decisions) {
        if (d.action == TAction::Create)
            planned.push_back("create " + d.Nif());
        else if (d.action == TAction::Update || d.action == TAction::Redate)
            planned.push_back("write " + d.Nif());
        else if (d.action == TAction::Delete)
            planned.push_back("delete " + d.Nif());
    }
    std::sort(planned.begin(), planned.end());
    EXPECT_EQ(changes, planned);
    EXPECT_EQ(groups, plan.groupsToCreate);
    for (const auto &d : plan.decisions) {
        auto user = sim.FindUser(d.Nif());
        // After() holds the state planned for the user, where there is one. Decisions without it
        // are checked only for Delete and Absent, where no user may be left.
        if (d.After()) {
            ASSERT_TRUE(user) << d.Nif();
            EXPECT_EQ(user->name, d.After()->name) << d.Nif();
            EXPECT_EQ(GroupNameOf(user->groupId), d.After()->group) << d.Nif();
            EXPECT_EQ(user->expiry, d.After()->expiry) << d.Nif();
        } else if (d.action == TAction::Delete || d.action == TAction::Absent) {
            EXPECT_FALSE(user) << d.Nif();
        }
    }
    // The three created users are Nuria, Hugo and Kai. With one each of the other six outcomes,
    // the counts add up to the nine employees of the list.
    EXPECT_EQ(outcome.counts.created, 3);
    EXPECT_EQ(outcome.counts.updated, 1);
    EXPECT_EQ(outcome.counts.redated, 1);
    EXPECT_EQ(outcome.counts.deleted, 1);
    EXPECT_EQ(outcome.counts.absent, 1);
    EXPECT_EQ(outcome.counts.skipped, 1);
    EXPECT_EQ(outcome.counts.protectedUsers, 1);
}

SYNC_OVER_SHAPES(PlanOverShapes);

// One row of the table below: settings and BioStar 2 as a site has them, the list, and what the
// plan must say for each nif. The run that follows must do exactly that.
struct TSite {
    bs2sim::Bs2Sim &sim;
    // A setup can use this to make an earlier run, leaving behind users and journal rows that the
    // plan then starts from.
    std::function<void(const std::string &)> run; // a run over a list
};
// Settings go to the registry and not into the row, so the plan and the run after it both work
// from the same values. A setup must write them before the plan is made.
void Set(const std::string &name, const std::string &value) {
    TAPIRegistry::SetString(AppConfFolder, name, value);
}
void SetInteger(const std::string &name, int32_t value) {
    TAPIRegistry::SetInteger(AppConfFolder, name, value);
}

struct TPlanRow {
    const char *name;
    std::function<void(TSite &)> setup;
    std::string list;
    // The whole map is compared, so a row has to name every nif in its list, including those left
    // alone.
    std::map<std::string, TAction> actions;
};

// GoogleTest finds this overload by its name and prints the row's name for a parameter. Without it
// a failure would show the raw bytes of the struct.
void PrintTo(const TPlanRow &row, std::ostream *os) {
    *os << row.name;
}

class PlanRows : public RowsOverShapes<Plans, TPlanRow> {};

TEST_P(PlanRows, TheRunDoesWhatThePlanSays) {
    const TPlanRow &row = Param();
    // An ASSERT inside this lambda leaves only the lambda. The failure is recorded, but the setup
    // and the test go on.
    TSite site{sim, [this](const std::string &list) {
                   Run(list);
                   ASSERT_TRUE(outcome.Completed()) << AllLines();
               }};
    row.setup(site);
    // The state is taken after the setup, so users and groups made there do not count as changes
    // by the plan.
    const std::string stateBefore = sim.Dump();
    const syncrun::TPlan plan = PlanOf(row.list);
    EXPECT_EQ(sim.Dump(), stateBefore);
    std::map<std::string, TAction> actions;
    for (const auto &d : plan.decisions)
        actions[d.Nif()] = d.action;
    EXPECT_EQ(actions, row.actions);

    Run(row.list);
    ASSERT_TRUE(outcome.Completed()) << AllLines();
    std::vector<std::string> groups;
    std::vector<std::string> planned;
    int held = 0;
    for (const auto &d : plan.decisions) {
        if (d.action == TAction::Create)
            planned.push_back("create " + d.Nif());
        else if (d.action == TAction::Update || d.action == TAction::Redate || d.action == TAction::Expire)
            planned.push_back("write " + d.Nif());
        else if (d.action == TAction::Delete)
            planned.push_back("delete " + d.Nif());
        // The comparison adds 1 for each Held decision and 0 for the others. Held sends no
        // request, so the run's own count is what confirms it.
        held += d.action == TAction::Held;
    }
    std::sort(planned.begin(), planned.end());
    EXPECT_EQ(Changes(sim.Requests(), groups), planned);
    EXPECT_EQ(groups, plan.groupsToCreate);
    EXPECT_EQ(outcome.counts.held, held);
    EXPECT_EQ(outcome.brake.has_value(), plan.brake.exceeded);
    for (const auto &d : plan.decisions) {
        auto user = sim.FindUser(d.Nif());
        if (d.action == TAction::Delete || d.action == TAction::Absent) {
            EXPECT_FALSE(user) << d.Nif();
            continue;
        }
        // For these two the user may or may not exist, and the plan promises no state for it.
        // Other decisions that get this far, Held among them, require the user to be there.
        if (d.action == TAction::Skip || d.action == TAction::Protected)
            continue;
        ASSERT_TRUE(user) << d.Nif();
        if (!d.After())
            continue;
        EXPECT_EQ(user->name, d.After()->name) << d.Nif();
        EXPECT_EQ(user->expiry, d.After()->expiry) << d.Nif();
        EXPECT_EQ(GroupNameOf(user->groupId), d.After()->group) << d.Nif();
        if (d.WritesUser() || (d.action == TAction::Unchanged && !d.Inactive())) {
            // Directly below the parent group of the run.
            int parent = 0;
            // The name of the group is not enough. One row below makes a "Maintenance" group under
            // "Staff" and then has a company of the same name, so only the parent shows that the
            // user went to the right one. If no group matches, parent stays 0 and the name check
            // should fail.
            for (const auto &g : sim.Groups())
                if (g.id == user->groupId)
                    parent = g.parentId;
            EXPECT_EQ(GroupNameOf(parent), TAPIRegistry::GetString(AppConfFolder, "E_user_group")) << d.Nif();
        }
    }
}

// The user gets an id and a name only, and no journal row is written for it.
void SeedUser(TSite &t, const std::string &nif, const std::string &name) {
    bs2sim::SimUser u;
    u.userId = nif;
    u.name = name;
    t.sim.PutUser(u);
}

const TPlanRow kPlanRows[] = {
    {"BrakeHoldsTheDeletions",
     [](TSite &t) {
         // Two leavers have users while the limit is 1. Both are held, not just the one over the
         // limit, and the creation of Nuria goes ahead.
         SetInteger("delete-brake-count", 1);
         SeedUser(t, "D4444444D", "Dani Done Dur");
         SeedUser(t, "L9999999L", "Lia Left Lop");
     },
     List({kLeaverWithUser,
           Emp("L9999999L", "Lia", "Left", "Lop", "ACME S.L.", {{"02/01/2026", "Trabajador inactivo"}}), kNew,
           kLeaverGone}),
     {{"D4444444D", TAction::Held},
      {"L9999999L", TAction::Held},
      {"N1111111A", TAction::Create},
      {"G5555555E", TAction::Absent}}},
    {"ProtectedIdsAreLeftAlone",
     [](TSite &t) {
         // Protection works in both directions: it stops the overwriting of Nuria's user, which
         // has another name, and the deletion of Dani's.
         Set("protected-users", "N1111111A D4444444D");
         SeedUser(t, "N1111111A", "Somebody Else");
         SeedUser(t, "D4444444D", "Dani Done Dur");
     },
     List({kNew, kLeaverWithUser, kSame, kAdmin}),
     {{"N1111111A", TAction::Protected},
      {"D4444444D", TAction::Protected},
      {"S3333333C", TAction::Create},
      {"1", TAction::Protected}}},
    {"LeaversExpire",
     [](TSite &t) {
         // The setting changes only what happens to a leaver who has a user. Gina has none and
         // stays Absent.
         Set("leaver-action", "expire");
         SeedUser(t, "D4444444D", "Dani Done Dur");
     },
     List({kLeaverWithUser, kLeaverGone, kNew}),
     {{"D4444444D", TAction::Expire}, {"G5555555E", TAction::Absent}, {"N1111111A", TAction::Create}}},
    {"UnchangedUsersAreNotWritten",
     [](TSite &t) {
         // The earlier run creates both users. With the setting at 0, Sara's identical record then
         // becomes Unchanged and sends nothing, where the first test has Redate, while Carles is
         // still written because his date moved.
         t.run(List({kChangedBefore, kSame}));
         SetInteger("write-unchanged-users", 0);
     },
     List({kChangedAfter, kSame, kNew}),
     {{"C2222222B", TAction::Update}, {"S3333333C", TAction::Unchanged}, {"N1111111A", TAction::Create}}},
    {"CompaniesNamedLikeOtherGroups",
     [](TSite &t) { t.sim.AddGroup("Maintenance", t.sim.AddGroup("Staff", 1)); },
     List({Emp("A1", "Al", "Top", "Group", "All Users", {{"01/05/2026", "Fin"}}),
           Emp("A2", "Pa", "Rent", "Name", "Externos", {{"01/05/2026", "Fin"}}),
           Emp("A3", "Ot", "Her", "Branch", "Maintenance", {{"01/05/2026", "Fin"}})}),
     {{"A1", TAction::Create}, {"A2", TAction::Create}, {"A3", TAction::Create}}},
    {"ANewParentGroupMovesTheUsers",
     [](TSite &t) {
         // Both users were created under the former parent group. Although unchanged users are not
         // to be written, the new parent gives them another group, so both are Redate and must end
         // below "Contratas".
         t.run(List({kSame, kChangedBefore}));
         Set("E_user_group", "Contratas");
         SetInteger("write-unchanged-users", 0);
     },
     List({kSame, kChangedBefore}),
     {{"S3333333C", TAction::Redate}, {"C2222222B", TAction::Redate}}},
};
SYNC_ROWS_OVER_SHAPES(Rows, PlanRows, kPlanRows);

TEST_F(Plans, OnlyTheEmployeesAskedForAndAJournalWithoutItsTable) {
    // A fresh journal file of zero bytes has no table: the plan reads it as empty and leaves it so.
    const syncrun::TPlan plan = PlanOf(List({kNew, kSame, kBad}), std::set<std::string>{"S3333333C"});
    ASSERT_EQ(plan.decisions.size(), 1u);
    EXPECT_EQ(plan.decisions[0].action, TAction::Create);
    EXPECT_FALSE(plan.decisions[0].inJournal);
    // The count is taken after the filter: one employee, although the list has three.
    EXPECT_EQ(plan.employees, 1);
    // Creating a table would make the file grow, so a size of zero proves that the plan did not
    // touch it.
    EXPECT_EQ(std::filesystem::file_size(journalFile), 0u);
    // The full sequence is compared, so a second page of users, a repeated login or a missing
    // logout would fail here.
    EXPECT_EQ(RequestLines(),
              (std::vector<std::string>{"POST /api/login",
                                        "GET /api/users?limit=500&offset=0&order_by=user_id:false",
                                        "POST /api/v2/user_groups/search", "POST /api/logout"}));
}

TEST_F(Plans, ALoginThatFailsIsAnErrorAndNoPlan) {
    WriteSettings("wrong");
    try {
        PlanOf(List({kNew}));
        FAIL() << "a plan without BioStar 2";
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "Error Login");
    }
    // Even when the login fails, the journal file must be left without a table.
    EXPECT_EQ(std::filesystem::file_size(journalFile), 0u);
}

// sync --only handles its employees as a cycle does and leaves every other row alone.
TEST_F(Plans, ARunOfOneEmployeeChangesOneUserAndOneRow) {
    Run(List({kChangedBefore, kSame}));
    // The first run leaves one row each for Carles and Sara, and these are the rows the filtered
    // run must keep.
    const auto before = ReadJournal(journalFile);
    syncrun::TRunOptions only;
    only.only = std::set<std::string>{"C2222222B"};
    Run(List({kChangedAfter, kSame, kNew}), true, only);
    EXPECT_EQ(outcome.state, syncrun::TRunState::Completed) << AllLines();
    EXPECT_EQ(outcome.employees, 1);
    std::vector<std::string> groups;
    // Nuria is new and in the list, but not asked for, so no creation may appear here.
    EXPECT_EQ(Changes(sim.Requests(), groups), std::vector<std::string>{"write C2222222B"});
    // This log line belongs to the step that marks all rows unseen. In a filtered run that step
    // must not happen, since Sara's row would be marked and never seen again, and a clean-up of
    // unseen rows would then remove it.
    EXPECT_TRUE(LinesStartingWith(" --> D.B. last_queri set llegit=0").empty()) << AllLines();
    auto rows = ReadJournal(journalFile);
    // The new record is journaled; the old one and Sara's stay as they were (no clean-up).
    std::vector<TJournalRow> expected = before;
    // The text is nif, names, company, date and reason joined without separators. The new date
    // makes it a different text, so Carles now has two rows, one for 01/05/2026 and one for
    // 01/07/2026.
    expected.push_back({"C2222222BCarlesCanviCapACME S.L.01/07/2026Fin", 1});
    // Both sides are sorted by text because the order of the rows is not part of the check. The
    // texts are all different, so the sorted order is definite.
    auto byDades = [](const TJournalRow &a, const TJournalRow &b) { return a.dades < b.dades; };
    std::sort(expected.begin(), expected.end(), byDades);
    std::sort(rows.begin(), rows.end(), byDades);
    EXPECT_EQ(rows, expected);
    EXPECT_FALSE(sim.FindUser("N1111111A"));
}

} // namespace

TEST_F(Plans, TwoNifsWithOneRecordStringCountTheSecondAsJournaled) {
    // The journal's record string joins the texts with nothing between them: these two give one
    // string, and the row the first writes is the second's too; a third, different, is not.
    const std::string first = Emp("A1111111", "1Ana", "Ros", "Pi", "ACME S.L.", {{"01/05/2026", "Fin"}});
    const std::string second = Emp("A11111111", "Ana", "Ros", "Pi", "ACME S.L.", {{"01/05/2026", "Fin"}});
    const std::string third = Emp("A11111112", "Ana", "Ros", "Pi", "ACME S.L.", {{"01/05/2026", "Fin"}});
    const syncrun::TPlan plan = PlanOf(List({first, second, third}));
    ASSERT_EQ(plan.decisions.size(), 3u);
    EXPECT_FALSE(plan.decisions[0].inJournal);
    // The journal holds no row when the plan starts. The second record counts as journaled because
    // the plan takes into account what the first would have written by then.
    EXPECT_TRUE(plan.decisions[1].inJournal);
    EXPECT_FALSE(plan.decisions[2].inJournal);
}
