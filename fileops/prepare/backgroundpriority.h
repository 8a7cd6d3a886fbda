#ifndef BACKGROUNDPRIORITY_H
#define BACKGROUNDPRIORITY_H

#include <sys/types.h>

#include <mutex>
#include <vector>

// Lets work run at background priority until its result is awaited, and then at normal priority,
// so that how long the wait takes never depends on what else the machine is doing. Background is
// the lowest priority this process can leave again: idle (SCHED_IDLE: only processor time nobody
// else wants) where the kernel lets it return to normal (CAP_SYS_NICE, or an RLIMIT_NICE that
// allows it), else batch (SCHED_BATCH at the same nice value: no preemption of others when it
// wakes up, and always reversible). A lowered thread that could not be raised again would make
// the run, and a cancel, wait for it for as long as the machine stays busy.
//
// Every thread of the work enters: the worker and the threads it starts (BackgroundFileWriter
// joins the priority of the thread that creates it, see current()). hurry() raises all of them.
class BackgroundPriority
{
public:
    // On each thread of the work, around its part of it: background priority unless hurry() has
    // come first, normal priority after leave().
    void enter();
    void leave();
    // From any thread: every thread inside, and every later one, runs at normal priority.
    void hurry();
    // Back to background priority for the work of a new run; no thread may be inside.
    void reset();
    bool isHurried() const;

    // The priority the calling thread has entered, or null: lets the threads a worker starts
    // follow it.
    static BackgroundPriority* current();
    // SCHED_IDLE or SCHED_BATCH: what enter() lowers to in this process. Decided once, by trying
    // it on a thread of its own, since only the kernel knows whether it will let us back.
    static int backgroundPolicy();

private:
    struct Inside {
        pid_t thread;
        int policy; // the thread's policy before it entered, given back by hurry() and leave()
    };

    mutable std::mutex mutex;
    std::vector<Inside> inside;
    bool hurried = false;
};

#endif
