#include "fileops/filecopyfunc.h"

#include "fileops/filereplacetaskspecification.h"
#include "fileops/filesync.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

FileCopyFunc::FileCopyFunc(const QString& sourcePath, const QString& destinationPath)
    : SlowFileOpFunc(sourcePath, destinationPath)
{
}

bool FileCopyFunc::run()
{
    // The copy takes its source's mode. Owner-only, the new file gives nobody else a moment to open
    // it for writing while it is written.
    QFile::setPermissions(sourcePath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!QFile::copy(sourcePath, destinationPath))
        return false;
    // The source is a checked download, so the copy may take its final mode now, before it is
    // flushed: a power cut must never leave an installed program that cannot be started (the
    // updater itself among them). That mode is never writable by anybody else.
    ::chmod(QFile::encodeName(destinationPath).constData(),
            mode_t(FileReplaceTaskSpecification::installedMode(destinationPath)));
    // A copy that cannot be made durable counts as failed; it is removed so that the failure
    // leaves no file that nobody journalled. The directory holds the new name (and, during a
    // replacement, the old file's "_old_" name); flushing it here keeps the GUI thread free.
    if (FileSync::syncPath(destinationPath)
        && FileSync::syncPath(QFileInfo(destinationPath).path()))
        return true;
    QFile::remove(destinationPath);
    return false;
}
