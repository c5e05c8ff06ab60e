/*
 * Applies one generated list of employees twice through the simulators and compares counters, log
 * lines, users, groups and journal with figures worked out from that same list. SetUp starts the
 * VORLAN simulator, loads the list and writes the client's settings, so it has to precede
 * RunFromVorlan, which fetches the list and hands it to RunOn. Latest gives the test its own
 * reading of who is inactive. The second run depends on the journal and users that the first one
 * left behind.
 */
#include "SyncFixture.h"
#include "support/ServiceSettings.h"

#include "Generics/DateTime.h"
#include "Generics/Json.h"
#include "tools/vorlan-sim/VorlanSim.h"
#include "vorlan_api/GetVorlanRequest.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace synctest;

namespace {

// A centre of 2,000 employees over 50 companies, fetched from the VORLAN simulator as the
// service fetches it.
class LargeRun : public SyncRun {
protected:
    vorlansim::VorlanSim vorlan;
    TdmGetVorlanRequest vorlanClient;
    std::vector<vorlansim::Employee> employees = vorlansim::GenerateEmployees(2000, 50, 7);

    void SetUp() override {
        SyncRun::SetUp();
        vorlan.Start();
        vorlan.SetEmployees(employees);
        testsupport::WriteVorlanSettings(
            testsupport::VorlanSettings::Of(vorlan.apiUrl(), vorlan.config().credentials));
        SetSetting("E_inc_cut_date", "1");
    }

    // A failed ASSERT here leaves only this method and the test body goes on, so the test checks
    // lines for emptiness before it calls lines.back().
    void RunFromVorlan() {
        const json::Value *reply = vorlanClient.getEmployees("");
        ASSERT_NE(reply, nullptr);
        const json::Value *list = json::FindPath(*reply, "EmployeesStatusResponse.Employees");
        ASSERT_NE(list, nullptr) << json::ToText(*reply);
        ASSERT_EQ(list->Size(), employees.size());
        RunOn(list);
    }

    // The latest cut date of an employee and whether its reason marks the worker inactive.
    static std::pair<dt::TDateTime, bool> Latest(const vorlansim::Employee &e) {
        // An employee without any later cut keeps this date and counts as active.
        dt::TDateTime latest = dt::Make(2001, 1, 1);
        bool inactive = false;
        for (const auto &c : e.datesCortsCenters) {
            const auto d = dt::ParseDdMmYyyy(c.cutDate);
            // The reason follows the newest date whatever the list order: 01/09/2025 inactive,
            // then 01/03/2025 active, gives inactive. With equal dates the first entry wins.
            if (d > latest) {
                latest = d;
                inactive = c.reason == vorlansim::kInactiveReason;
            }
        }
        return {latest, inactive};
    }
};

TEST_F(LargeRun, EveryEmployeeIsAppliedAndTheSecondRunRepeatsThemAll) {
    int32_t active = 0, inactive = 0;
    std::set<std::string> companies;
    for (const auto &e : employees) {
        (Latest(e).second ? inactive : active)++;
        companies.insert(e.nameCompany);
    }
    // Without inactive employees the checks on them below would pass without testing anything.
    ASSERT_GT(inactive, 0);
    ASSERT_EQ(companies.size(), 50u);

    RunFromVorlan();
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), "VORLAN to BS2: Fi Timer\r\n") << lines.back();
    EXPECT_EQ(counters, (TCounters{active, inactive, 0}));
    EXPECT_TRUE(LinesStartingWith("SKIPPED").empty());
    EXPECT_TRUE(LinesStartingWith("Error creating").empty());
    EXPECT_TRUE(LinesStartingWith("Error updating").empty());

    // Every active employee has a user in the company's group below the parent, expiring a day
    // after the last cut date; the inactive ones have none.
    const int parent = GroupId("Externos");
    ASSERT_NE(parent, 0);
    std::map<int, std::string> groupNames;
    for (const auto &g : sim.Groups()) {
        groupNames[g.id] = g.name;
        if (companies.contains(g.name)) {
            EXPECT_EQ(g.parentId, parent) << g.name;
        }
    }
    EXPECT_EQ(sim.Groups().size(), companies.size() + 2); // the companies, the parent and the top group
    for (const auto &e : employees) {
        const auto user = sim.FindUser(e.nif);
        if (Latest(e).second) {
            EXPECT_FALSE(user.has_value()) << e.nif;
            continue;
        }
        ASSERT_TRUE(user.has_value()) << e.nif;
        EXPECT_EQ(groupNames[user->groupId], e.nameCompany) << e.nif;
        // Taking back() as the last cut relies on the cuts being listed in ascending date order;
        // 30/06/2027 gives an expiry of 01/07/2027.
        const auto expected = dt::ParseDdMmYyyy(e.datesCortsCenters.back().cutDate) + std::chrono::hours(24);
        EXPECT_EQ(dt::FormatIsoUtc(user->expiry), dt::FormatIsoUtc(expected)) << e.nif;
    }
    // Inactive employees get a journal row too, though they have no user.
    EXPECT_EQ(ReadJournal(journalFile).size(), employees.size());

    RunFromVorlan();
    // The third figure covers the whole list, so inactive employees count in both the second and
    // the third: 100 of them would give {0, 100, 2000}.
    EXPECT_EQ(counters, (TCounters{0, inactive, static_cast<int32_t>(employees.size())}));
    EXPECT_EQ(LinesStartingWith("READ=").size(), employees.size());
    EXPECT_EQ(LinesStartingWith("REDATED: ").size(), static_cast<size_t>(active));
    EXPECT_TRUE(LinesStartingWith("NEW=").empty());
    EXPECT_TRUE(LinesStartingWith("INSERTED:").empty());
    EXPECT_EQ(sim.Users().size(), static_cast<size_t>(active));
    for (const auto &row : ReadJournal(journalFile)) {
        EXPECT_EQ(row.llegit, 1) << row.dades;
    }
}

} // namespace
