/*
 * Runs posted requests and timer ticks on one thread, against either a real or a virtual clock.
 * Other threads reach the loop only through its mutex-guarded queue; the timer list has no lock
 * and belongs to the loop's thread. RunUntil repeats Step, which serves one request or one due
 * timer, and when nothing is ready it asks the clock to wait until the next deadline. The virtual
 * clock answers that by moving its time forward, so the same loop code runs a schedule without
 * sleeping.
 */
#include "Generics/EventLoop.h"

#include <date/date.h>

#include <algorithm>
#include <cstdio>
#include <exception>

using namespace std::chrono;

// ---- clocks ----

TClock::SteadyTime TSystemClock::SteadyNow() {
    return steady_clock::now();
}

dt::LocalTime TSystemClock::LocalNow() {
    return dt::ToLocal(system_clock::now());
}

void TSystemClock::WaitUntil(std::condition_variable &wake, std::unique_lock<std::mutex> &lock,
                             SteadyTime deadline) {
    // The maximum stands for no deadline; passing it to wait_until could overflow where the
    // library converts it to another clock.
    if (deadline == SteadyTime::max())
        wake.wait(lock);
    else
        wake.wait_until(lock, deadline);
}

namespace {

// Counts the given fields from 1970 with no zone applied; TManualClock::LocalNow splits the count
// back into the same fields.
milliseconds CivilMs(int year, int month, int day, int hour, int minute, int second) {
    auto d = date::sys_days(date::year(year) / date::month(static_cast<unsigned>(month)) /
                            date::day(static_cast<unsigned>(day)));
    return duration_cast<milliseconds>(d.time_since_epoch()) + hours(hour) + minutes(minute) +
           seconds(second);
}

} // namespace

TManualClock::TManualClock(int year, int month, int day, int hour, int minute, int second)
    : local_(CivilMs(year, month, day, hour, minute, second)) {}

TClock::SteadyTime TManualClock::SteadyNow() {
    std::lock_guard<std::mutex> g(m_);
    return SteadyTime{} + elapsed_;
}

dt::LocalTime TManualClock::LocalNow() {
    milliseconds local;
    {
        std::lock_guard<std::mutex> g(m_);
        local = local_;
    }
    date::sys_time<milliseconds> t{local};
    auto dayPoint = date::floor<date::days>(t);
    date::year_month_day ymd{dayPoint};
    date::hh_mm_ss<milliseconds> hms{t - dayPoint};
    dt::LocalTime lt;
    lt.year = static_cast<int>(ymd.year());
    lt.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    lt.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    lt.hour = static_cast<int>(hms.hours().count());
    lt.minute = static_cast<int>(hms.minutes().count());
    lt.second = static_cast<int>(hms.seconds().count());
    lt.daysInMonth = static_cast<int>(static_cast<unsigned>(
        date::year_month_day_last(ymd.year(), date::month_day_last(ymd.month())).day()));
    return lt;
}

void TManualClock::WaitUntil(std::condition_variable &wake, std::unique_lock<std::mutex> &lock,
                             SteadyTime deadline) {
    if (deadline == SteadyTime::max()) {
        // Nothing is armed: only a posted request can bring work.
        wake.wait(lock);
        return;
    }
    // The caller still holds the loop's mutex here, so the order is loop mutex, then clock mutex.
    // Nothing in this clock takes them the other way round.
    std::lock_guard<std::mutex> g(m_);
    SteadyTime now = SteadyTime{} + elapsed_;
    if (deadline > now) {
        // Rounded up so that the clock reaches the deadline: with 0.4 ms left, rounding down would
        // add nothing and the loop would ask again forever.
        auto by = ceil<milliseconds>(deadline - now);
        elapsed_ += by;
        local_ += by;
    }
}

void TManualClock::Advance(milliseconds by) {
    std::lock_guard<std::mutex> g(m_);
    elapsed_ += by;
    local_ += by;
}

void TManualClock::SetLocal(int year, int month, int day, int hour, int minute, int second) {
    std::lock_guard<std::mutex> g(m_);
    local_ = CivilMs(year, month, day, hour, minute, second);
}

// ---- timers ----

TTimer::TTimer(TEventLoop &loop) : loop_(loop) {
    loop_.Register(this);
}

TTimer::~TTimer() {
    loop_.Unregister(this);
}

void TTimer::SetEnabled(bool value) {
    // Enabling a timer that already runs does not restart its count.
    if (value == enabled_)
        return;
    enabled_ = value;
    if (enabled_)
        Arm();
}

void TTimer::SetInterval(int64_t ms) {
    if (ms < 0)
        ms = 0;
    if (ms == interval_)
        return;
    interval_ = ms;
    if (enabled_)
        Arm();
}

// Counts from the present, not from the previous due time, so late ticks are not made up: with
// interval 1000, a tick due at 5000 but served at 7500 is next due at 8500.
void TTimer::Arm() {
    due_ = loop_.Clock().SteadyNow() + milliseconds(interval_);
    order_ = loop_.NextOrder();
}

// ---- loop ----

TEventLoop::TEventLoop(std::shared_ptr<TClock> clock) : clock_(std::move(clock)) {
    if (!clock_)
        clock_ = std::make_shared<TSystemClock>();
}

TEventLoop::~TEventLoop() = default;

void TEventLoop::Register(TTimer *t) {
    timers_.push_back(t);
}

void TEventLoop::Unregister(TTimer *t) {
    timers_.erase(std::remove(timers_.begin(), timers_.end(), t), timers_.end());
}

void TEventLoop::Post(std::function<void()> request) {
    {
        std::lock_guard<std::mutex> g(m_);
        queue_.push_back(TRequest{false, std::move(request)});
    }
    wake_.notify_one();
}

void TEventLoop::Stop() {
    {
        std::lock_guard<std::mutex> g(m_);
        queue_.push_back(TRequest{true, {}});
    }
    wake_.notify_one();
}

// An enabled timer with interval 0 is passed over, so it never sets a deadline.
TTimer *TEventLoop::EarliestArmed() const {
    TTimer *best = nullptr;
    for (TTimer *t : timers_) {
        if (!t->enabled_ || t->interval_ <= 0)
            continue;
        if (!best || t->due_ < best->due_ || (t->due_ == best->due_ && t->order_ < best->order_))
            best = t;
    }
    return best;
}

void TEventLoop::Report(const char *what, const char *message) {
    std::fprintf(stderr, "%s: %s\n", what, message);
    std::fflush(stderr);
}

TEventLoop::TStep TEventLoop::Step(TClock::SteadyTime cap) {
    TRequest request;
    bool haveRequest = false;
    {
        std::lock_guard<std::mutex> g(m_);
        if (!queue_.empty()) {
            // Taken out under the lock but called after its release, so a request may itself call
            // Post or Stop without deadlock.
            request = std::move(queue_.front());
            queue_.pop_front();
            haveRequest = true;
        }
    }
    if (haveRequest) {
        if (request.stop)
            return TStep::Stopped;
        try {
            if (request.call)
                request.call();
        } catch (const std::exception &e) {
            Report("Error in a posted request", e.what());
        } catch (...) {
            Report("Error in a posted request", "unknown exception");
        }
        return TStep::Worked;
    }

    // Reached only when the queue was empty, so requests go before timers.
    TTimer *t = EarliestArmed();
    if (!t || t->due_ > cap || t->due_ > clock_->SteadyNow())
        return TStep::Idle;
    // Armed before the handler runs, so a handler that disables the timer or changes its interval
    // has the last word. The timer is not touched after the handler, which may have destroyed it.
    t->Arm();
    // A copy, so that a handler that destroys its own timer still runs to its end.
    TTimer::TNotifyEvent handler = t->OnTimer;
    try {
        if (handler)
            handler(*t);
    } catch (const std::exception &e) {
        Report("Error in a timer tick", e.what());
    } catch (...) {
        Report("Error in a timer tick", "unknown exception");
    }
    return TStep::Worked;
}

// Example on the virtual clock: a 1000 ms timer enabled at 0 and a limit of 2500 give ticks at
// 1000 and 2000, then the clock moves to 2500 and the result is true.
bool TEventLoop::RunUntil(TClock::SteadyTime limit) {
    for (;;) {
        TStep s = Step(limit);
        if (s == TStep::Stopped)
            return false;
        if (s == TStep::Worked)
            continue;
        if (limit != TClock::SteadyTime::max() && clock_->SteadyNow() >= limit)
            return true;
        std::unique_lock<std::mutex> lock(m_);
        // Checked again under the lock, which is then held into the wait: a request posted since
        // Step looked would otherwise have sent its notification before anyone was waiting.
        if (!queue_.empty())
            continue;
        TTimer *t = EarliestArmed();
        TClock::SteadyTime deadline = t ? std::min(t->due_, limit) : limit;
        clock_->WaitUntil(wake_, lock, deadline);
    }
}

void TEventLoop::Run() {
    RunUntil(TClock::SteadyTime::max());
}

bool TEventLoop::ProcessPending() {
    // With the limit at the present, the first idle step ends the run. A timer served here is
    // re-armed beyond that limit, so it does not tick twice.
    return RunUntil(clock_->SteadyNow());
}
