#ifndef FSYNCSWITCH_H
#define FSYNCSWITCH_H

#include <atomic>

// The benchmarks replace the C library's fsync() for the whole program (the updater's code is
// linked in statically), so that the same code can run with and without its flushes, and the
// flushes can be counted and timed.
namespace FsyncSwitch {
extern std::atomic<bool> enabled;
extern std::atomic<long> calls;
extern std::atomic<long long> nanoseconds;         // inside real fsync() calls, all threads
extern std::atomic<long long> mainThreadNanoseconds; // the part that blocked the main thread
void resetCounters();
}

#endif
