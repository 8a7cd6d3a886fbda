#include "fileops/durable/fileremoval.h"

#include <QFile>
#include <QThreadPool>

#include <atomic>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
Q_GLOBAL_STATIC(QThreadPool, releasePoolInstance)

// Each waiting release holds a descriptor. Each time the process's descriptor table has to grow
// (64, 128, 256 entries) the opening call waits for an RCU grace period (15 to 20 ms measured), and
// the table never shrinks; past this bound small files are removed in place, which is what keeps
// the table within 256. Large ones always wait for release; dropping their pages costs more.
constexpr int maxWaitingReleases = 192;
constexpr qint64 alwaysReleasedFrom = 4 * 1024 * 1024;
std::atomic<int> waitingReleases { 0 };

QThreadPool* releasePool()
{
    // One thread: releases that wait for the disk gain nothing from running side by side.
    static const bool configured = (releasePoolInstance->setMaxThreadCount(1), true);
    Q_UNUSED(configured);
    return releasePoolInstance();
}
}

namespace FileRemoval {

bool remove(const QString& path, qint64 threshold)
{
    const QByteArray name = QFile::encodeName(path);
    // An O_PATH descriptor opens nothing (no FIFO blocks, no link is followed) but keeps the
    // inode alive after its last name is gone.
    const int fd = ::open(name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    const bool deferred = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1
                          && st.st_size >= threshold
                          && (waitingReleases.load() < maxWaitingReleases || st.st_size >= alwaysReleasedFrom);
    if (!deferred) {
        if (fd >= 0)
            ::close(fd);
        // unlink() itself, so that errno tells the caller why it failed.
        return ::unlink(name.constData()) == 0;
    }
    if (::unlink(name.constData()) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    ++waitingReleases;
    releasePool()->start([fd] {
        ::close(fd);
        --waitingReleases;
    });
    return true;
}

void waitForReleases()
{
    releasePool()->waitForDone();
}

}
