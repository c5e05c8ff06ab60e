#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

// One job at a time on a thread of its own, so that the window keeps serving its events while a
// request or a synchronisation runs. The job never touches a widget: it hands its results to the
// UI thread with Post, in order, and the end callback runs there after everything it posted.
class TBackgroundTask : public QObject {
    Q_OBJECT
public:
    class TContext {
    public:
        // Runs `f` on the UI thread, after everything posted before it. Dropped once the task has
        // been joined.
        void Post(std::function<void()> f) const;
        bool StopRequested() const;

    private:
        friend class TBackgroundTask;
        TContext(TBackgroundTask *task, uint64_t generation) : task_(task), generation_(generation) {}
        TBackgroundTask *task_;
        uint64_t generation_;
    };
    using TJob = std::function<void(const TContext &)>;

    explicit TBackgroundTask(QObject *parent = nullptr);
    ~TBackgroundTask() override; // asks the job to stop and waits for it

    // Starts the job unless one is running (then returns false and starts nothing). onEnd runs on
    // the UI thread once the job has returned, successfully or not. The thread of an abandoned
    // job is joined first.
    bool Start(TJob job, std::function<void()> onEnd);
    // From Start until onEnd has run, or until the job is abandoned.
    bool Busy() const { return busy_; }
    // Asks the job to stop at its next check; it decides where that is.
    void RequestStop() { stop_ = true; }
    bool StopRequested() const { return stop_; }
    // Set while the job is asked to stop: for the HTTP clients a job uses, so that a request in
    // progress gives up too (within libcurl's progress interval, about a second).
    const std::atomic<bool> *StopFlag() const { return &stop_; }
    // Asks the job to stop and waits for its thread; what it posted since, and onEnd, never run.
    void Join();
    // Asks the job to stop and is done with it at once: what it posts from now on, and onEnd,
    // never run, and Busy() is false. Its thread ends on its own and is joined by the next Start,
    // by Join or by the destructor.
    void Abandon();

private:
    void PostFrom(uint64_t generation, std::function<void()> f);

    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool busy_ = false;
    uint64_t generation_ = 0; // read and written on the UI thread only
};
