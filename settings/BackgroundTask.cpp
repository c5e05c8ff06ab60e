#include "settings/BackgroundTask.h"

#include <QMetaObject>

void TBackgroundTask::TContext::Post(std::function<void()> f) const {
    task_->PostFrom(generation_, std::move(f));
}

bool TBackgroundTask::TContext::StopRequested() const {
    return task_->stop_;
}

TBackgroundTask::TBackgroundTask(QObject *parent) : QObject(parent) {}

TBackgroundTask::~TBackgroundTask() {
    Join();
}

void TBackgroundTask::PostFrom(uint64_t generation, std::function<void()> f) {
    // Queued events to one receiver are delivered in the order they were posted.
    QMetaObject::invokeMethod(
        this,
        [this, generation, f = std::move(f)] {
            if (generation == generation_)
                f();
        },
        Qt::QueuedConnection);
}

bool TBackgroundTask::Start(TJob job, std::function<void()> onEnd) {
    if (busy_)
        return false;
    if (thread_.joinable())
        thread_.join(); // an abandoned job, told to stop
    busy_ = true;
    stop_ = false;
    const uint64_t generation = ++generation_;
    thread_ = std::thread([this, generation, job = std::move(job), onEnd = std::move(onEnd)]() mutable {
        const TContext context(this, generation);
        try {
            job(context);
        } catch (...) {
            // The job reports its own failures; nothing may escape a thread.
        }
        PostFrom(generation, [this, onEnd = std::move(onEnd)] {
            if (thread_.joinable())
                thread_.join();
            busy_ = false;
            if (onEnd)
                onEnd();
        });
    });
    return true;
}

void TBackgroundTask::Join() {
    if (!thread_.joinable()) {
        busy_ = false;
        return;
    }
    stop_ = true;
    thread_.join();
    // Events queued by run 1 now find generation 2 and do nothing; the next Start uses 3.
    ++generation_;
    busy_ = false;
}

void TBackgroundTask::Abandon() {
    if (!busy_)
        return;
    stop_ = true;
    ++generation_;
    busy_ = false;
}
