#ifndef BACKGROUNDPRIORITY_H
#define BACKGROUNDPRIORITY_H

#include <sys/types.h>

#include <atomic>

// Lets work run at idle priority (SCHED_IDLE: only processor time nobody else wants) until its
// result is awaited, and then at normal priority, so that how long the wait takes never depends on
// what else the machine is doing. One worker thread at a time is inside.
class BackgroundPriority
{
public:
    // On the worker thread, around its work: idle priority unless hurry() has come first.
    void enter();
    void leave();
    // From any thread: the worker inside (if any) and every later one run at normal priority.
    void hurry();
    // Back to idle priority for the work of a new run; no worker may be inside.
    void reset() { hurried.store(false); }
    bool isHurried() const { return hurried.load(); }

private:
    std::atomic<pid_t> worker { 0 };
    std::atomic<bool> hurried { false };
};

#endif
