/*
 * Builds the pool-thread function that unpacks sourcePath into destinationPath, and keeps the MD5
 * that this function reports, so that getWrittenMd5() can be read once the task has finished.
 */
#include "fileops/fileunziptaskspecification.h"

#include "fileops/fileunzipfunc.h"

FileUnzipTaskSpecification::FileUnzipTaskSpecification(RollbackDataList* rollbackList,
                                                       const QString& sourcePath,
                                                       const QString& destinationPath,
                                                       QObject* parent,
                                                       double parentProgressRange)
    : SlowFileOpSpecification(failureText(sourcePath, destinationPath),
                              rollbackList, sourcePath, destinationPath, parent,
                              parentProgressRange)
{
}

QString FileUnzipTaskSpecification::failureText(const QString& sourcePath, const QString& destinationPath)
{
    return tr("Could not unzip '%1' to '%2'").arg(sourcePath, destinationPath);
}

ASyncFunc* FileUnzipTaskSpecification::createFunction()
{
    // Cleared before each new function, so that a repeated execution never shows the digest of an
    // earlier one.
    writtenMd5.clear();
    auto* function = new FileUnzipFunc(sourcePath, destinationPath);
    // mode stays -1 unless setMode() was called; the function then takes the mode that the
    // output's name gives a new file.
    if (mode >= 0)
        function->setMode(unsigned(mode));
    return function;
}

void FileUnzipTaskSpecification::connectDefaultSignals(ASyncFunc* function)
{
    // Queued like the result, and sent before it: the digest is here when the task finishes.
    connect(static_cast<FileUnzipFunc*>(function), &FileUnzipFunc::unpacked, this,
            [this](const QString& md5) { writtenMd5 = md5; }, Qt::QueuedConnection);
    SlowFileOpSpecification::connectDefaultSignals(function);
}

void FileUnzipTaskSpecification::reset()
{
    SlowFileOpSpecification::reset();
    // After a reset getWrittenMd5() is empty again, just as before any execution.
    writtenMd5.clear();
}
