// When the service alerts: one alert per change of state, from a state kept between cycles.
#include "Generics/AppError.h"
#include "sync/AlertState.h"
#include "sync/Brake.h"

#include <gtest/gtest.h>

#include <vector>

using syncrun::TAlertKind;
using syncrun::TAlertState;
using syncrun::TCycleKind;

namespace {

// One letter per cycle keeps a row of the table readable as a timeline. F is a failed cycle,
// whereas Failed below is the alert it may cause.
constexpr TCycleKind G = TCycleKind::Good, F = TCycleKind::Failed, H = TCycleKind::Held,
                     S = TCycleKind::Stopped;
constexpr TAlertKind None = TAlertKind::None, Failed = TAlertKind::Failed, Held = TAlertKind::Held,
                     Recovered = TAlertKind::Recovered;

// A fixed clock in minutes from the epoch, so expected times can be compared exactly.
dt::TDateTime At(int minute) {
    return dt::TDateTime(std::chrono::minutes(minute));
}

// A run of cycles from a state, and the alert each cycle makes.
struct SequenceRow {
    // Also becomes the test's name, so it must be unique and contain only letters, digits or
    // underscores.
    const char *name;
    TAlertState start;
    // How many failures in a row it takes before the failure alert is made.
    int afterFailures;
    std::vector<TCycleKind> cycles;
    std::vector<TAlertKind> alerts; // one per cycle
    TAlertKind openAtEnd;
};

// GoogleTest finds this by its name and prints the row's name instead of the raw bytes of the
// struct.
void PrintTo(const SequenceRow &r, std::ostream *os) {
    *os << r.name;
}

class AlertSequence : public ::testing::TestWithParam<SequenceRow> {};

// Feeds the cycles in one at a time, each starting from the state the previous one left, and
// compares the alert after every step.
TEST_P(AlertSequence, AlertsOncePerChangeOfState) {
    const SequenceRow &row = GetParam();
    // Must stop the test, because the loop indexes alerts with positions taken from cycles.
    ASSERT_EQ(row.cycles.size(), row.alerts.size());
    TAlertState state = row.start;
    for (size_t i = 0; i < row.cycles.size(); ++i) {
        const auto step =
            syncrun::NextAlert(state, row.cycles[i], At(static_cast<int>(i)), row.afterFailures);
        EXPECT_EQ(step.alert, row.alerts[i]) << "cycle " << i;
        // No row starts with an undelivered alert, so nothing here may count as a repeat.
        EXPECT_FALSE(step.retry) << "cycle " << i;
        // Stored and read back between cycles, as a restart of the service reads it.
        state = syncrun::ParseAlertState(syncrun::AlertStateJson(step.next));
        // Shows that the JSON form loses no field the comparison covers; the parsed copy, not
        // step.next, goes into the next cycle.
        EXPECT_EQ(state, step.next) << "cycle " << i;
    }
    EXPECT_EQ(state.open, row.openAtEnd);
}

// A state as an earlier cycle would have left it. Its problem began an hour before minute 0, ahead
// of any cycle in the table.
TAlertState Open(TAlertKind kind, int failures = 0) {
    TAlertState s;
    s.open = kind;
    s.failures = failures;
    s.since = At(-60);
    return s;
}

// With a threshold of 3, four failures count 1, 2, 3, 4: the third alerts and the fourth is silent
// because the problem is already open. In F, F, G, F, F, G the good cycle clears the count, so it
// never passes 2. With a threshold of 2, F, S, F reaches 2 because the stop leaves the count at 1.
// In H, F, H the lone failure neither alerts nor closes the held state, so the second H is silent
// too.
INSTANTIATE_TEST_SUITE_P(
    Table, AlertSequence,
    ::testing::Values(
        SequenceRow{"GoodCyclesAreSilent", {}, 1, {G, G, G}, {None, None, None}, None},
        SequenceRow{"OneFailureAlertsAtOnceByDefault", {}, 1, {F}, {Failed}, Failed},
        SequenceRow{"RepeatedFailuresAreSilent", {}, 1, {F, F, F, F}, {Failed, None, None, None}, Failed},
        SequenceRow{"RecoveryAlertsOnce", {}, 1, {F, F, G, G}, {Failed, None, Recovered, None}, None},
        SequenceRow{"ThirdFailureInARowAlerts", {}, 3, {F, F, F, F}, {None, None, Failed, None}, Failed},
        SequenceRow{"FailuresBelowTheThresholdEndSilently",
                    {},
                    3,
                    {F, F, G, F, F, G},
                    {None, None, None, None, None, None},
                    None},
        SequenceRow{"AStopNeitherCountsNorResets", {}, 2, {F, S, F}, {None, None, Failed}, Failed},
        SequenceRow{"AStopIsNoRecovery", {}, 1, {F, S, G}, {Failed, None, Recovered}, None},
        SequenceRow{"HeldAlertsOnceAndItsEndRecovers", {}, 1, {H, H, G}, {Held, None, Recovered}, None},
        SequenceRow{
            "AFailureWhileHeldIsANewState", {}, 1, {H, F, F, G}, {Held, Failed, None, Recovered}, None},
        SequenceRow{"HeldAfterFailuresIsANewState", {}, 1, {F, H}, {Failed, Held}, Held},
        SequenceRow{"AFailureBelowTheThresholdKeepsHeld", {}, 2, {H, F, H}, {Held, None, None}, Held},
        // The state as a restarted service reads it from the data folder.
        SequenceRow{"RestartWhileFailingStaysSilent", Open(Failed, 4), 1, {F, F}, {None, None}, Failed},
        SequenceRow{"RestartWhileFailingRecovers", Open(Failed, 4), 1, {G}, {Recovered}, None},
        SequenceRow{"RestartWhileHeldStaysSilent", Open(Held), 1, {H}, {None}, Held},
        SequenceRow{"ThresholdBelowOneCountsAsOne", {}, 0, {F}, {Failed}, Failed}),
    [](const auto &info) { return std::string(info.param.name); });

// Every call below starts from the same last, so the three cases are independent alternatives and
// not a sequence.
TEST(AlertState, AnUndeliveredAlertIsSentAgainUntilTheStateChanges) {
    TAlertState last = Open(Failed, 1);
    last.undelivered = Failed;
    auto again = syncrun::NextAlert(last, F, At(1), 1);
    EXPECT_EQ(again.alert, Failed);
    EXPECT_TRUE(again.retry);
    // The repeated alert does not stop the counting: the failure raises the count from 1 to 2.
    EXPECT_EQ(again.next.failures, 2);

    // A stop says nothing: no retry while the service stops.
    EXPECT_EQ(syncrun::NextAlert(last, S, At(1), 1).alert, None);

    // The state changed: the recovery is the news, the failure is not sent any more.
    auto recovered = syncrun::NextAlert(last, G, At(2), 1);
    EXPECT_EQ(recovered.alert, Recovered);
    EXPECT_FALSE(recovered.retry);
    EXPECT_EQ(recovered.next.undelivered, None);
}

// With a threshold of 2 the first failure, at minute 10, makes no alert but already sets since.
// The second, at minute 20, opens the problem and must keep minute 10.
TEST(AlertState, TheProblemKeepsWhenItBeganAndTheRecoveryForgetsIt) {
    TAlertState s;
    s = syncrun::NextAlert(s, F, At(10), 2).next;
    EXPECT_EQ(s.since, At(10));
    s = syncrun::NextAlert(s, F, At(20), 2).next;
    EXPECT_EQ(s.open, Failed);
    EXPECT_EQ(s.since, At(10));
    EXPECT_EQ(s.failures, 2);
    s = syncrun::NextAlert(s, G, At(30), 2).next;
    // Comparing with a default state checks that the recovery clears the start time and the
    // failure count as well as the open kind.
    EXPECT_EQ(s, TAlertState{});
}

// One outcome is altered step by step, so each check also carries the values set before it.
TEST(AlertState, CycleKindOfAnOutcome) {
    syncrun::TRunOutcome o;
    o.state = syncrun::TRunState::Failed;
    EXPECT_EQ(syncrun::CycleKindOf(o), F);
    o.state = syncrun::TRunState::Stopped;
    EXPECT_EQ(syncrun::CycleKindOf(o), S);
    o.state = syncrun::TRunState::Completed;
    o.counts.skipped = 2; // completed with errors is no failure
    EXPECT_EQ(syncrun::CycleKindOf(o), G);
    o.brake = syncrun::TBrake{};
    o.brake->exceeded = true;
    o.brake->released = 12; // let through by a release
    EXPECT_EQ(syncrun::CycleKindOf(o), G);
    // exceeded and released are still set from the step above, so held alone turns the cycle from
    // good to held.
    o.brake->held = true;
    EXPECT_EQ(syncrun::CycleKindOf(o), H);
}

// The inputs are empty text, an array, an object without open, an alert kind that cannot remain
// open, and an unknown word.
TEST(AlertState, AFileThatIsNoStateIsRefusedByName) {
    for (const char *text :
         {"", "[]", "{\"failures\": 1}", "{\"open\": \"recovered\"}", "{\"open\": \"maybe\"}"}) {
        try {
            syncrun::ParseAlertState(text);
            // Reached only when parsing did not throw.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const AppError &e) {
            // The message has to say what could not be read, not merely that parsing failed.
            EXPECT_NE(std::string(e.what()).find("alert state"), std::string::npos) << e.what();
        }
    }
}

} // namespace
