#include "fsyncswitch.h"

#include "fileops/durable/filesync.h"

#include <chrono>
#include <sys/syscall.h>
#include <unistd.h>

namespace FsyncSwitch {
std::atomic<bool> enabled { true };
std::atomic<long> calls { 0 };
std::atomic<long long> nanoseconds { 0 };
std::atomic<long long> mainThreadNanoseconds { 0 };

void resetCounters()
{
    calls = 0;
    nanoseconds = 0;
    mainThreadNanoseconds = 0;
}
}

namespace {
// Every flush of the updater's code goes through FileSync, which calls this instead of fsync().
int switchedFlush(int fd)
{
    ++FsyncSwitch::calls;
    if (!FsyncSwitch::enabled)
        return 0;
    const auto start = std::chrono::steady_clock::now();
    const int rc = ::fsync(fd);
    const long long spent = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
    FsyncSwitch::nanoseconds += spent;
    if (syscall(SYS_gettid) == getpid())
        FsyncSwitch::mainThreadNanoseconds += spent;
    return rc;
}

// Before main(), so before any flush.
[[maybe_unused]] const bool installed = (FileSync::setFlushCall(&switchedFlush), true);
}
