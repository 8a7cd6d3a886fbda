/*
 * Every flush here, of a QFileDevice or of a path, ends in syncDescriptor(), which calls the hook
 * set by setFlushCall or else fsync; startWriteback only asks sync_file_range to begin writing.
 */
#include "fileops/durable/filesync.h"

#include <QFile>
#include <QFileDevice>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Atomic, so that a flush on any thread reads the hook without a lock; null means fsync.
std::atomic<FileSync::FlushCall> flushCall { nullptr };
}

namespace FileSync {

void setFlushCall(FlushCall call)
{
    flushCall = call;
}

bool syncDescriptor(int fd)
{
    const FlushCall call = flushCall.load();
    int rc;
    do {
        rc = call ? call(fd) : ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool startWriteback(int fd, qint64 offset, qint64 length)
{
    return ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE) == 0;
}

bool syncFile(QFileDevice& file)
{
    return file.flush() && syncDescriptor(file.handle());
}

bool startWriteback(QFileDevice& file, qint64 offset, qint64 length)
{
    return file.flush() && startWriteback(file.handle(), offset, length);
}

bool syncPath(const QString& path)
{
    // O_RDONLY opens a directory as well as a file, so one call flushes either.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = syncDescriptor(fd);
    // The caller reports the flush's reason, not the close's.
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

}
