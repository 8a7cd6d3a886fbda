/*
 * Keeps one exclusively created file between create() and commit(): fd is the raw descriptor, file
 * a QFile laid over it that does not own it, and created and committed decide whether the
 * destructor unlinks the name. commit() flushes Qt's buffer, flushes the data as asked, closes
 * both, then may flush the parent directory; a failure anywhere in that chain removes the file and
 * restores the first errno. create() must succeed before write(), setMode() or commit() are
 * called.
 */
#include "fileops/durable/newfile.h"

#include "fileops/durable/filesync.h"

#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

NewFile::NewFile(const QString& path)
    : filePath(path)
{
}

NewFile::~NewFile()
{
    // A failed create() leaves created false, so a name that was already taken is never unlinked
    // here.
    if (created && !committed)
        remove();
}

bool NewFile::create(unsigned mode)
{
    // O_EXCL also refuses a dangling link: the kernel never follows one to create its target.
    fd = ::open(QFile::encodeName(filePath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(mode));
    if (fd < 0)
        return false;
    created = true;
    // The descriptor stays ours: commit() closes it itself, to see close()'s own failure.
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
        const int error = errno;
        remove();
        errno = error;
        return false;
    }
    return true;
}

bool NewFile::probe(const QString& path, unsigned mode)
{
    const QByteArray name = QFile::encodeName(path);
    // The descriptor's close result is ignored; only whether creating and unlinking worked counts.
    const int probeFd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode_t(mode));
    if (probeFd < 0)
        return false;
    ::close(probeFd);
    return ::unlink(name.constData()) == 0;
}

int NewFile::createForAppending(int directoryFd, const QString& name, unsigned mode)
{
    return ::openat(directoryFd, QFile::encodeName(name).constData(),
                    O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
}

bool NewFile::write(const void* data, qint64 size, qint64 at)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // With a negative at, write() appends at the file position; otherwise pwrite leaves the
        // position alone and at advances by what was written, e.g. at 100 with 40 of 100 bytes
        // written retries at 140 with 60 left.
        const ssize_t n = at < 0 ? ::write(fd, p, size_t(size)) : ::pwrite(fd, p, size_t(size), off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so 0 marks that case for the caller.
            if (n == 0)
                errno = 0;
            return false;
        }
        p += n;
        size -= n;
        if (at >= 0)
            at += n;
    }
    return true;
}

bool NewFile::setMode(unsigned mode)
{
    return file.flush() && ::fchmod(fd, mode_t(mode)) == 0;
}

bool NewFile::commit(Flush flush)
{
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    bool ok = file.flush();
    if (ok && (flush == Flush::Data || flush == Flush::DataAndName))
        ok = FileSync::syncDescriptor(fd);
    else if (ok && flush == Flush::StartWriteback)
        FileSync::startWriteback(fd, 0, 0); // best effort: whoever moves it flushes it
    // Saved before closing, since close could overwrite the reason the flush failed.
    int error = errno;
    file.close();
    // A failed close counts only when everything before it succeeded, so the first error is the
    // one reported.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    fd = -1;
    // The directory holds the new name; a flush of it makes the name as durable as the data.
    if (ok && flush == Flush::DataAndName && !FileSync::syncPath(QFileInfo(filePath).path())) {
        ok = false;
        error = errno;
    }
    // remove() unlinks the name even though the descriptor is already closed.
    if (!ok) {
        remove();
        errno = error;
        return false;
    }
    committed = true;
    return true;
}

void NewFile::remove()
{
    if (fd >= 0) {
        file.close();
        ::close(fd);
        fd = -1;
    }
    ::unlink(QFile::encodeName(filePath).constData());
    created = false;
}
