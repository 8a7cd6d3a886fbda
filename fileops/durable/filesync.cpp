#include "fileops/durable/filesync.h"

#include <QFile>
#include <QFileDevice>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace FileSync {

bool syncFile(QFileDevice& file)
{
    if (!file.flush())
        return false;
    int rc;
    do {
        rc = ::fsync(file.handle());
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool startWriteback(QFileDevice& file, qint64 offset, qint64 length)
{
    if (!file.flush())
        return false;
    return ::sync_file_range(file.handle(), offset, length, SYNC_FILE_RANGE_WRITE) == 0;
}

bool syncPath(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    // The caller reports the flush's reason, not the close's.
    const int error = errno;
    ::close(fd);
    errno = error;
    return rc == 0;
}

}
