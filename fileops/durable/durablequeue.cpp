#include "fileops/durable/durablequeue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <thread>

DurableQueue* DurableQueue::instance()
{
    // Never deleted: its thread waits for work until the process ends, and a task may still post
    // to it while static objects are destroyed.
    static DurableQueue* queue = new DurableQueue;
    return queue;
}

DurableQueue::DurableQueue()
{
    std::thread(&DurableQueue::runLoop, this).detach();
}

void DurableQueue::post(QObject* receiver, std::function<void()> work, std::function<void()> done)
{
    // The receiver is checked on this object's thread, where it lives and is deleted.
    QPointer<QObject> guard(receiver);
    auto job = [this, guard, work = std::move(work), done = std::move(done)]() mutable {
        work();
        QMetaObject::invokeMethod(
            this, [guard, done = std::move(done)]() {
                if (guard)
                    done();
            },
            Qt::QueuedConnection);
    };
    std::lock_guard<std::mutex> lock(mutex);
    jobs.push_back(std::move(job));
    changed.notify_all();
}

void DurableQueue::waitForIdle()
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return jobs.empty() && !busy; });
}

void DurableQueue::runLoop()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return !jobs.empty(); });
        std::function<void()> job = std::move(jobs.front());
        jobs.pop_front();
        busy = true;
        lock.unlock();
        job();
        lock.lock();
        busy = false;
        changed.notify_all();
    }
}
