#pragma once

#include "Generics/DateTime.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Time source of an event loop: steady time drives the timers, local wall-clock time drives
// schedules and log stamps. A virtual clock lets a test run days of schedule in milliseconds.
class TClock {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    virtual ~TClock() = default;
    virtual SteadyTime SteadyNow() = 0;
    // The machine's local date and time (zone and daylight saving applied).
    virtual dt::LocalTime LocalNow() = 0;
    // Called by the loop with `lock` held when nothing is ready before `deadline`
    // (SteadyTime::max() when no timer is armed). Returns when `wake` is notified, when the
    // deadline has come, or spuriously; the loop checks again either way.
    virtual void WaitUntil(std::condition_variable &wake, std::unique_lock<std::mutex> &lock,
                           SteadyTime deadline) = 0;
};

// Real time: the steady clock and the machine's local time; waiting really waits.
class TSystemClock : public TClock {
public:
    SteadyTime SteadyNow() override;
    dt::LocalTime LocalNow() override;
    void WaitUntil(std::condition_variable &wake, std::unique_lock<std::mutex> &lock,
                   SteadyTime deadline) override;
};

// Virtual time for tests and simulations: it stands still until advanced, and a loop that would
// wait for a timer moves it straight to the timer's deadline. Its local time is the start time
// plus the time advanced, without zone or daylight-saving changes. Thread-safe.
class TManualClock : public TClock {
public:
    TManualClock(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

    SteadyTime SteadyNow() override;
    dt::LocalTime LocalNow() override;
    void WaitUntil(std::condition_variable &wake, std::unique_lock<std::mutex> &lock,
                   SteadyTime deadline) override;

    void Advance(std::chrono::milliseconds by);
    // Moves the local time to the given moment (forwards or backwards) without moving steady
    // time, as a change of the machine's clock would.
    void SetLocal(int year, int month, int day, int hour, int minute, int second = 0);

private:
    mutable std::mutex m_;
    std::chrono::milliseconds elapsed_{0};
    // Local time as a count from the civil epoch, treated as zone-free.
    std::chrono::milliseconds local_{0};
};

class TEventLoop;

// A timer of an event loop: while enabled with a positive interval it fires every `Interval`
// milliseconds on the loop's thread. Enabling it, or changing the interval while enabled, starts
// the count again from that moment. Used on the loop's thread only.
class TTimer {
public:
    using TNotifyEvent = std::function<void(TTimer &)>;

    explicit TTimer(TEventLoop &loop);
    virtual ~TTimer();
    TTimer(const TTimer &) = delete;
    TTimer &operator=(const TTimer &) = delete;

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool value);
    // Milliseconds; 0 means the timer never fires.
    int64_t Interval() const { return interval_; }
    void SetInterval(int64_t ms);
    TNotifyEvent OnTimer;

    TEventLoop &Loop() const { return loop_; }

private:
    friend class TEventLoop;
    void Arm();

    TEventLoop &loop_;
    // Created disabled, so that no tick comes before the owner has set the timer up.
    bool enabled_ = false;
    int64_t interval_ = 1000;
    TClock::SteadyTime due_{};
    uint64_t order_ = 0; // ties between timers due together go to the one armed first
};

// The single-threaded loop of a program's main or service thread: it runs posted requests in
// order and the ticks of its timers, and sleeps when nothing is due. Posting and stopping are
// safe from any thread; everything else belongs to the thread that runs the loop. An exception
// escaping a tick or a request is reported on standard error and the loop goes on.
class TEventLoop {
public:
    explicit TEventLoop(std::shared_ptr<TClock> clock = std::make_shared<TSystemClock>());
    ~TEventLoop();
    TEventLoop(const TEventLoop &) = delete;
    TEventLoop &operator=(const TEventLoop &) = delete;

    TClock &Clock() const { return *clock_; }
    const std::shared_ptr<TClock> &ClockPtr() const { return clock_; }

    // Queues a callable for the loop's thread.
    void Post(std::function<void()> request);
    // Queues the stop request: Run returns when it is reached, after the requests posted before it.
    void Stop();

    // Runs until the stop request is served.
    void Run();
    // Runs until the stop request (returns false) or until the clock reaches `limit` (true).
    bool RunUntil(TClock::SteadyTime limit);
    bool RunFor(std::chrono::milliseconds span) { return RunUntil(clock_->SteadyNow() + span); }
    // Serves what is ready now, without waiting: posted requests and the timers that are due.
    // False when a stop request was served.
    bool ProcessPending();

private:
    friend class TTimer;
    void Register(TTimer *t);
    void Unregister(TTimer *t);
    uint64_t NextOrder() { return ++order_; }

    // One step: a posted request if any, else the earliest timer due by both now and `cap`.
    enum class TStep { Stopped, Worked, Idle };
    TStep Step(TClock::SteadyTime cap);
    TTimer *EarliestArmed() const;
    static void Report(const char *what, const char *message);

    std::shared_ptr<TClock> clock_;
    std::vector<TTimer *> timers_;
    uint64_t order_ = 0;

    std::mutex m_;
    std::condition_variable wake_;
    struct TRequest {
        bool stop = false;
        std::function<void()> call;
    };
    std::deque<TRequest> queue_;
};
