#include "fileops/prepare/backgroundpriority.h"

#include <QScopedPointer>
#include <QThread>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace {

thread_local BackgroundPriority* entered = nullptr;

bool setPolicy(pid_t thread, int policy)
{
    // Policy alone: for the normal, batch and idle policies sched_setscheduler keeps the nice value.
    sched_param parameters {};
    return ::sched_setscheduler(thread, policy, &parameters) == 0;
}

// Whether a thread of this process that lowers itself to idle may return to normal priority.
int probeBackgroundPolicy()
{
    bool reversible = false;
    QScopedPointer<QThread> probe(QThread::create([&reversible] {
        const int before = ::sched_getscheduler(0);
        if (before == SCHED_IDLE) {
            reversible = false; // started idle already: nothing lower to try, nothing to undo
            return;
        }
        // A thread that cannot come back only ends; it is of no further use anyway.
        reversible = setPolicy(0, SCHED_IDLE) && setPolicy(0, before);
    }));
    probe->start();
    probe->wait(); // not started (no threads left): batch, which is always safe
    return reversible ? SCHED_IDLE : SCHED_BATCH;
}

}

int BackgroundPriority::backgroundPolicy()
{
    // Once per process: a child that took another user's identity asks again.
    static std::mutex probing;
    static pid_t probedIn = 0;
    static int policy = SCHED_BATCH;
    std::lock_guard lock(probing);
    if (probedIn != ::getpid()) {
        policy = probeBackgroundPolicy();
        probedIn = ::getpid();
    }
    return policy;
}

BackgroundPriority* BackgroundPriority::current()
{
    return entered;
}

void BackgroundPriority::enter()
{
    const int background = backgroundPolicy(); // outside the lock: may start the probe's thread
    const pid_t self = ::gettid();
    std::lock_guard lock(mutex);
    int before = ::sched_getscheduler(0);
    // A thread started by a lowered one inherits its policy: its normal one is the normal policy.
    if (before == SCHED_IDLE || before == SCHED_BATCH)
        before = before == background ? SCHED_OTHER : before;
    // Under the lock: hurry() either finds this thread inside or is seen here.
    if (hurried)
        setPolicy(0, before);
    else if (before == SCHED_OTHER)
        setPolicy(0, background);
    inside.push_back({ self, before });
    entered = this;
}

void BackgroundPriority::leave()
{
    const pid_t self = ::gettid();
    std::lock_guard lock(mutex);
    const auto it = std::find_if(inside.begin(), inside.end(), [self](const Inside& i) { return i.thread == self; });
    if (it != inside.end()) {
        setPolicy(0, it->policy); // the pool's thread may do other work next
        inside.erase(it);
    }
    entered = nullptr;
}

void BackgroundPriority::hurry()
{
    std::lock_guard lock(mutex);
    hurried = true;
    for (const Inside& i : inside)
        setPolicy(i.thread, i.policy);
}

void BackgroundPriority::reset()
{
    std::lock_guard lock(mutex);
    hurried = false;
}

bool BackgroundPriority::isHurried() const
{
    std::lock_guard lock(mutex);
    return hurried;
}
