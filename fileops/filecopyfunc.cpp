#include "fileops/filecopyfunc.h"

#include "app/configuration.h"
#include "fileops/durable/filerename.h"
#include "fileops/durable/filesync.h"
#include "fileops/durable/installedmode.h"
#include "fileops/durable/newfile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Copies the rest of in to out; false on any error, or once stop says so. The kernel copies
// without a round trip through this process where it can; otherwise (another file system, FUSE) a
// plain loop does. Asked to stop, it does so after a few milliseconds of work at most.
template<typename Stop>
bool copyAll(int in, int out, const Stop& stop)
{
    bool kernelCopy = true;
    char buffer[1 << 16];
    for (;;) {
        if (stop())
            return false;
        if (kernelCopy) {
            const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, 8 << 20, 0);
            if (copied > 0)
                continue;
            if (copied == 0)
                return true;
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
                return false;
            kernelCopy = false;
        }
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(out, buffer + written, size_t(got - written));
            if (put < 0 && errno == EINTR)
                continue;
            if (put == 0)
                errno = ENOSPC; // a regular file takes nothing more: its file system is full
            if (put <= 0)
                return false;
            written += put;
        }
    }
}

}

FileCopyFunc::FileCopyFunc(const QString& sourcePath, const QString& destinationPath)
    : SlowFileOpFunc(sourcePath, destinationPath)
{
}

bool FileCopyFunc::run()
{
    if (moveSource) {
        bool refused = false;
        if (move(refused))
            return true;
        if (refused)
            return false;
    }
    return copy();
}

unsigned FileCopyFunc::targetMode() const
{
    return mode >= 0 ? unsigned(mode) : InstalledMode::forNewFile(destinationPath, Configuration::getStagingPrefix());
}

bool FileCopyFunc::move(bool& refused)
{
    // Never over an existing name, as the copy. The file was given its mode when it was made, from
    // what was installed then; the file it replaces may have changed since, and the mode decided
    // now wins, set before the file takes its name. The file and then the directory that now
    // holds its name are flushed as after a copy.
    const int in = ::open(QFile::encodeName(sourcePath).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat sourceInfo;
    const mode_t wanted = mode_t(targetMode());
    const bool modeSet = in >= 0 && ::fstat(in, &sourceInfo) == 0 && S_ISREG(sourceInfo.st_mode)
                         && ((sourceInfo.st_mode & 07777) == wanted || ::fchmod(in, wanted) == 0);
    if (in >= 0)
        ::close(in);
    if (!modeSet) {
        refused = true;
        return false;
    }
    if (!FileRename::renameNoReplace(sourcePath, destinationPath)) {
        // Another file system, or one without this kind of rename: the copy still works.
        refused = errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EPERM;
        if (refused)
            noteErrno(errno);
        return false;
    }
    // Its maker started writing it out long ago: the flush mostly finds it on disk already.
    if (FileSync::syncPath(destinationPath) && FileSync::syncPath(QFileInfo(destinationPath).path()))
        return true;
    noteErrno(errno);
    // Not durable: back where it came from, so that the failure leaves no file nobody journalled.
    if (!FileRename::renameNoReplace(destinationPath, sourcePath))
        QFile::remove(destinationPath);
    refused = true;
    return false;
}

bool FileCopyFunc::copy()
{
    // Written straight into the destination, which is a name of its own beside the installed
    // file: no helper file of another name appears there, which nobody would know to remove
    // after a power cut. Created exclusively (NewFile): an existing file there is not ours to
    // overwrite, nor to remove. Owner-only while it is written: nobody else may open it for
    // writing meanwhile.
    const int in = ::open(QFile::encodeName(sourcePath).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        noteErrno(errno);
        return false;
    }
    struct stat sourceInfo;
    if (::fstat(in, &sourceInfo) != 0 || !S_ISREG(sourceInfo.st_mode)) {
        noteErrno(errno == 0 ? EINVAL : errno);
        ::close(in);
        return false;
    }
    NewFile out(destinationPath);
    if (!out.create(0600)) {
        noteErrno(errno);
        ::close(in);
        return false;
    }
    // The source is a checked download, so the copy may take its final mode now, before it is
    // flushed: a power cut must never leave an installed program that cannot be started (the
    // updater itself among them). That mode is never writable by anybody else.
    bool ok = copyAll(in, out.handle(), [this] { return stopRequested(); }) && out.setMode(targetMode());
    if (!ok)
        noteErrno(errno);
    ::close(in);
    // A copy that cannot be made durable counts as failed; it is removed so that the failure
    // leaves no file that nobody journalled. The directory holds the new name (and, during a
    // replacement, the old file's "_old_" name); flushing it here keeps the GUI thread free.
    // Unflushed, only its writing out begins: whoever moves it flushes it.
    if (ok && out.commit(flush ? NewFile::Flush::DataAndName : NewFile::Flush::StartWriteback))
        return true;
    noteErrno(errno);
    return false;
}
