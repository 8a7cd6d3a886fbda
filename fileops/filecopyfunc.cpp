#include "fileops/filecopyfunc.h"

#include "fileops/filesync.h"

#include <QFile>

FileCopyFunc::FileCopyFunc(const QString& sourcePath, const QString& destinationPath)
    : SlowFileOpFunc(sourcePath, destinationPath)
{
}

bool FileCopyFunc::run()
{
    if (!QFile::copy(sourcePath, destinationPath))
        return false;
    // A copy that cannot be made durable counts as failed; it is removed so that the failure
    // leaves no file that nobody journalled.
    if (FileSync::syncPath(destinationPath))
        return true;
    QFile::remove(destinationPath);
    return false;
}
