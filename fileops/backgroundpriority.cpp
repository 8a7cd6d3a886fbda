#include "fileops/backgroundpriority.h"

#include <sched.h>
#include <unistd.h>

namespace {

void setPolicy(pid_t thread, int policy)
{
    sched_param parameters {};
    ::sched_setscheduler(thread, policy, &parameters); // best effort: a refusal only costs speed
}

}

void BackgroundPriority::enter()
{
    // Lowered first and published after, so that a hurry() at any moment is seen by one side: either
    // hurry() finds the thread and raises it, or the check below finds the hurry.
    if (!hurried.load())
        setPolicy(0, SCHED_IDLE);
    worker.store(::gettid());
    if (hurried.load())
        setPolicy(0, SCHED_OTHER);
}

void BackgroundPriority::leave()
{
    worker.store(0);
    setPolicy(0, SCHED_OTHER); // the pool's thread may do other work next
}

void BackgroundPriority::hurry()
{
    hurried.store(true);
    if (const pid_t thread = worker.load())
        setPolicy(thread, SCHED_OTHER);
}
