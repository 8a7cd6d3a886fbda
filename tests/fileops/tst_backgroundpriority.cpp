/*
 * Checks how BackgroundPriority sets a thread's scheduling policy. A thread that enters before
 * hurry() runs at SCHED_IDLE, and hurry() raises threads that are already inside as well as ones
 * entering later. leave() puts a thread back at SCHED_OTHER, and reset() undoes a hurry for a new
 * run. Each Worker's thread stays inside until released, so the test thread can read its policy.
 */
#include <QtTest>

#include "fileops/backgroundpriority.h"

#include <sched.h>
#include <unistd.h>

#include <future>
#include <thread>

class TestBackgroundPriority : public QObject
{
    Q_OBJECT
private slots:
    void idleUntilHurried();
    void hurriedBeforeItStarts();
    void resetForANewRun();
};

namespace {

// A worker that enters, reports its thread and its policy, and leaves when told.
struct Worker {
    BackgroundPriority& priority;
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<pid_t> tid { 0 };
    // Written by the worker thread after leave(). It is read only after finish() has joined that
    // thread, and the join makes the write visible. It stays -1 if the thread never gets that far.
    int policyAfterLeave = -1;
    std::thread thread;

    explicit Worker(BackgroundPriority& priority)
        : priority(priority)
    {
        std::shared_future<void> go = release.get_future().share();
        thread = std::thread([this, go] {
            this->priority.enter();
            tid.store(::gettid());
            entered.set_value();
            go.wait();
            this->priority.leave();
            policyAfterLeave = ::sched_getscheduler(0);
        });
        // The constructor blocks until enter() has run and the tid is stored, so policy() always
        // reads a thread that is inside.
        entered.get_future().wait();
    }
    ~Worker()
    {
        // Releases and joins a thread that finish() did not. A QCOMPARE that fails returns early,
        // and destroying a still-joinable std::thread would call std::terminate.
        if (thread.joinable()) {
            release.set_value();
            thread.join();
        }
    }
    int policy() const { return ::sched_getscheduler(tid.load()); }
    void finish()
    {
        release.set_value();
        thread.join();
    }
};

}

void TestBackgroundPriority::idleUntilHurried()
{
    BackgroundPriority priority;
    Worker worker(priority);
    QCOMPARE(worker.policy(), SCHED_IDLE);
    // The run now waits for it: raised while it works.
    priority.hurry();
    QCOMPARE(worker.policy(), SCHED_OTHER);
    worker.finish();
    // The pool's thread is left at normal priority for whatever it does next.
    QCOMPARE(worker.policyAfterLeave, SCHED_OTHER);
}

void TestBackgroundPriority::hurriedBeforeItStarts()
{
    BackgroundPriority priority;
    priority.hurry();
    Worker worker(priority);
    QCOMPARE(worker.policy(), SCHED_OTHER);
}

void TestBackgroundPriority::resetForANewRun()
{
    BackgroundPriority priority;
    priority.hurry();
    priority.reset();
    QVERIFY(!priority.isHurried());
    Worker worker(priority);
    QCOMPARE(worker.policy(), SCHED_IDLE);
}

QTEST_GUILESS_MAIN(TestBackgroundPriority)
#include "tst_backgroundpriority.moc"
