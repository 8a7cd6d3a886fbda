#include "fsyncswitch.h"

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

extern "C" int fsync(int fd)
{
    ++FsyncSwitch::calls;
    if (!FsyncSwitch::enabled)
        return 0;
    const auto start = std::chrono::steady_clock::now();
    const int rc = int(syscall(SYS_fsync, fd));
    const long long spent = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
    FsyncSwitch::nanoseconds += spent;
    if (syscall(SYS_gettid) == getpid())
        FsyncSwitch::mainThreadNanoseconds += spent;
    return rc;
}
