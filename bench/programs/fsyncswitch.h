#ifndef FSYNCSWITCH_H
#define FSYNCSWITCH_H

#include <atomic>

// The benchmarks put their own flush into FileSync, the one place every flush of the updater's
// code goes through, so that the same code can run with and without its flushes, and the flushes
// can be counted and timed. Linking fsyncswitch.cpp into a program is enough.
namespace FsyncSwitch {
extern std::atomic<bool> enabled;
extern std::atomic<long> calls;
extern std::atomic<long long> nanoseconds;         // inside real fsync() calls, all threads
extern std::atomic<long long> mainThreadNanoseconds; // the part that blocked the main thread
void resetCounters();
}

#endif
