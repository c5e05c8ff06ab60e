/*
 * Runs timers, posted requests and stops through an event loop and checks what ran, when and in
 * which order. Most tests use a manual clock shared by loop and test, so waiting takes no real
 * time and due times can be compared exactly. A handler runs inside the loop's run call and may
 * move that clock, change its timer or stop the loop. The last test uses the default clock and a
 * second thread instead.
 */
#include "Generics/EventLoop.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// The loop is built from the clock, so the clock must stay declared before it.
struct VirtualLoop : ::testing::Test {
    std::shared_ptr<TManualClock> clock = std::make_shared<TManualClock>(2024, 1, 31, 23, 0, 0);
    TEventLoop loop{clock};

    // Steady time starts at zero with each fixture, so this is the virtual time since the test
    // began.
    milliseconds Elapsed() const {
        return duration_cast<milliseconds>(clock->SteadyNow().time_since_epoch());
    }
};

} // namespace

TEST_F(VirtualLoop, TimersFireAtTheirIntervalsAndDisabledOnesNever) {
    TTimer fast(loop), slow(loop), off(loop), zero(loop);
    std::vector<std::pair<char, milliseconds>> ticks;
    fast.OnTimer = [&](TTimer &) { ticks.emplace_back('f', Elapsed()); };
    slow.OnTimer = [&](TTimer &) { ticks.emplace_back('s', Elapsed()); };
    off.OnTimer = [&](TTimer &) { ticks.emplace_back('o', Elapsed()); };
    zero.OnTimer = [&](TTimer &) { ticks.emplace_back('z', Elapsed()); };
    fast.SetInterval(100);
    slow.SetInterval(250);
    // Two ways of staying silent: this timer has an interval but is never enabled, while the next
    // one is enabled with interval 0.
    off.SetInterval(10);
    zero.SetInterval(0);
    EXPECT_FALSE(fast.Enabled()); // nothing fires before it is set up
    fast.SetEnabled(true);
    slow.SetEnabled(true);
    zero.SetEnabled(true);

    // True means the time ran out without a stop. A tick due exactly at the end, here 500, still
    // belongs to the run.
    EXPECT_TRUE(loop.RunFor(500ms));
    // Due together at 500: the one armed first (at 250) goes first.
    std::vector<std::pair<char, milliseconds>> expected = {
        {'f', 100ms}, {'f', 200ms}, {'s', 250ms}, {'f', 300ms}, {'f', 400ms}, {'s', 500ms}, {'f', 500ms}};
    EXPECT_EQ(ticks, expected);
    EXPECT_EQ(Elapsed(), 500ms);
}

TEST_F(VirtualLoop, EnablingOrChangingTheIntervalRestartsTheCount) {
    TTimer t(loop);
    std::vector<milliseconds> at;
    t.OnTimer = [&](TTimer &self) {
        at.push_back(Elapsed());
        if (at.size() == 1) {
            // Disabled for a "long job", then enabled: the next tick counts from here.
            self.SetEnabled(false);
            // Moves time from 600 to 1600 inside the handler. Enabling then arms the timer at 1600
            // + 400 = 2000, not at a multiple of the old start.
            clock->Advance(1000ms);
            self.SetEnabled(true);
        }
    };
    t.SetInterval(300);
    t.SetEnabled(true);
    clock->Advance(200ms);
    t.SetInterval(300); // same value: no restart
    t.SetInterval(400); // restarts at 200 -> due at 600
    // The run starts at 200 and so ends at 2200: the tick at 2000 falls inside it, the following
    // one at 2400 does not.
    EXPECT_TRUE(loop.RunFor(2000ms));
    // 600, then the handler spends until 1600 and re-enables: 2000.
    EXPECT_EQ(at, (std::vector<milliseconds>{600ms, 2000ms}));
}

TEST_F(VirtualLoop, ProcessPendingServesOnlyWhatIsDue) {
    TTimer t(loop);
    int n = 0;
    t.OnTimer = [&](TTimer &) { ++n; };
    t.SetInterval(60000);
    t.SetEnabled(true);
    EXPECT_TRUE(loop.ProcessPending());
    EXPECT_EQ(n, 0);
    // One millisecond short of the interval, which must not be rounded up to a tick.
    clock->Advance(59999ms);
    EXPECT_TRUE(loop.ProcessPending());
    EXPECT_EQ(n, 0);
    clock->Advance(1ms);
    EXPECT_TRUE(loop.ProcessPending());
    EXPECT_EQ(n, 1);
    EXPECT_EQ(Elapsed(), 60000ms); // it never moved time by itself
}

TEST_F(VirtualLoop, AnExceptionInATickIsReportedAndTheLoopGoesOn) {
    TTimer bad(loop), good(loop);
    int badTicks = 0, goodTicks = 0;
    bad.OnTimer = [&](TTimer &) {
        ++badTicks;
        // Derives from std::exception, so its text can be reported; the posted 42 below does not
        // and is reported as an unknown exception.
        throw std::runtime_error("disk on fire");
    };
    good.OnTimer = [&](TTimer &) { ++goodTicks; };
    bad.SetInterval(100);
    good.SetInterval(100);
    bad.SetEnabled(true);
    good.SetEnabled(true);
    loop.Post([] { throw 42; });

    // Capturing has to start before the run, since both the posted request and the ticks throw
    // inside it.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(loop.RunFor(300ms));
    std::string err = testing::internal::GetCapturedStderr();
    // Ticks at 100, 200 and 300: a throwing handler neither disarms its own timer nor holds up the
    // other one due at the same moment.
    EXPECT_EQ(badTicks, 3);
    EXPECT_EQ(goodTicks, 3);
    EXPECT_NE(err.find("disk on fire"), std::string::npos) << err;
    EXPECT_NE(err.find("unknown exception"), std::string::npos) << err;
}

TEST_F(VirtualLoop, ATimerMayDestroyItselfOrAnotherInItsTick) {
    auto self = std::make_unique<TTimer>(loop);
    auto other = std::make_unique<TTimer>(loop);
    int selfTicks = 0, otherTicks = 0;
    self->OnTimer = [&](TTimer &) {
        ++selfTicks;
        other.reset();
        // Comes last because it destroys the timer whose handler is running; nothing captured may
        // be used after it.
        self.reset();
    };
    other->OnTimer = [&](TTimer &) { ++otherTicks; };
    self->SetInterval(10);
    other->SetInterval(10);
    // Enabled first, so of the two ticks due at 10 this one runs first and removes the other
    // before its turn.
    self->SetEnabled(true);
    other->SetEnabled(true);
    EXPECT_TRUE(loop.RunFor(100ms));
    EXPECT_EQ(selfTicks, 1);
    EXPECT_EQ(otherTicks, 0);
}

TEST_F(VirtualLoop, PostedRequestsRunInOrderOnTheLoopThreadAndStopEndsTheRun) {
    std::vector<int> order;
    std::thread::id loopThread;
    std::atomic<bool> otherThreadWasLoop{false};
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i)
            loop.Post([&, i] {
                order.push_back(i);
                if (std::this_thread::get_id() != loopThread)
                    otherThreadWasLoop = true;
            });
        loop.Stop();
        loop.Post([&] { order.push_back(-1); }); // after the stop: not served by this run
    });
    // Set before Run and read only by requests that Run executes on this same thread, so the
    // poster never touches the value.
    loopThread = std::this_thread::get_id();
    loop.Run(); // with no timer armed it waits for the requests
    // Joined before the queue is looked at again, otherwise the request posted after the stop
    // might not be there yet.
    poster.join();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_FALSE(otherThreadWasLoop);
    // The stop was served: RunUntil reports it, and the later request is still queued.
    EXPECT_TRUE(loop.ProcessPending());
    EXPECT_EQ(order.back(), -1);
}

TEST_F(VirtualLoop, RunUntilReportsAStopPostedByATick) {
    TTimer t(loop);
    t.SetInterval(1000);
    t.OnTimer = [&](TTimer &) { loop.Stop(); };
    t.SetEnabled(true);
    // False tells a stop from time running out; the clock then stands at the tick that stopped it,
    // not at the full hour.
    EXPECT_FALSE(loop.RunFor(1h));
    EXPECT_EQ(Elapsed(), 1000ms);
}

TEST(ManualClock, LocalTimeFollowsTheCalendar) {
    TManualClock c(2024, 2, 28, 23, 59, 30);
    auto lt = c.LocalNow();
    EXPECT_EQ(lt.daysInMonth, 29);
    // 2024 is a leap year: 24 hours lead to 29 February 23:59:30, and 60 seconds more to 1 March
    // 00:00:30.
    c.Advance(24h + 60s);
    lt = c.LocalNow();
    EXPECT_EQ(lt.year, 2024);
    EXPECT_EQ(lt.month, 3);
    EXPECT_EQ(lt.day, 1);
    EXPECT_EQ(lt.hour, 0);
    EXPECT_EQ(lt.minute, 0);
    EXPECT_EQ(lt.second, 30);
    EXPECT_EQ(lt.daysInMonth, 31);
    c.SetLocal(2023, 12, 31, 12, 0);
    lt = c.LocalNow();
    EXPECT_EQ(lt.year, 2023);
    EXPECT_EQ(lt.day, 31);
    EXPECT_EQ(c.SteadyNow().time_since_epoch(), duration_cast<nanoseconds>(24h + 60s)); // steady time unmoved
}

TEST(RealLoop, TicksAndAStopFromAnotherThread) {
    TEventLoop loop;
    TTimer t(loop);
    // Atomic because the stopper thread polls it while the loop thread counts.
    std::atomic<int> ticks{0};
    std::thread::id tickThread;
    t.OnTimer = [&](TTimer &) {
        tickThread = std::this_thread::get_id();
        ++ticks;
    };
    t.SetInterval(5);
    t.SetEnabled(true);
    std::atomic<bool> finished{false};
    std::thread stopper([&] {
        // EXPECT rather than ASSERT: the stop below must follow even a failed wait, or Run would
        // not return.
        EXPECT_TRUE(testsupport::WaitUntil([&] { return ticks >= 3; }));
        loop.Stop();
    });
    loop.Run();
    finished = true;
    stopper.join();
    EXPECT_GE(ticks, 3);
    EXPECT_EQ(tickThread, std::this_thread::get_id());
}
