/*
 * Arms a process-wide fault: a directory path and a failure count, guarded by one mutex, which the
 * fsync() below checks on every call.
 */
#include "support/fsyncfaults.h"

#include <QFileInfo>
#include <QMutex>

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
QMutex failingMutex;
QString failingDirectory;
int failureCount = 0;
}

void FsyncFaults::failDirectory(const QString& canonicalPath)
{
    QMutexLocker lock(&failingMutex);
    failingDirectory = canonicalPath;
    // Only arming resets the count; disarm() leaves it, so failures() can still be read
    // afterwards.
    failureCount = 0;
}

void FsyncFaults::disarm()
{
    QMutexLocker lock(&failingMutex);
    failingDirectory.clear();
}

int FsyncFaults::failures()
{
    QMutexLocker lock(&failingMutex);
    return failureCount;
}

// Replaces the C library's fsync() in a program that uses FsyncFaults: unarmed, it is the real call.
extern "C" int fsync(int fd)
{
    {
        QMutexLocker lock(&failingMutex);
        if (!failingDirectory.isEmpty()
            && QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(fd)).symLinkTarget() == failingDirectory) {
            ++failureCount;
            errno = EIO;
            return -1;
        }
    }
    // Calls the system directly, since fsync here names this very function.
    return int(syscall(SYS_fsync, fd));
}
