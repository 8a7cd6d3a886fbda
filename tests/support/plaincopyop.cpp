/*
 * A slow file operation whose worker reports half progress and then copies the source to the
 * destination with QFile::copy, which does not overwrite an existing file.
 */
#include "support/plaincopyop.h"

#include <QFile>

bool PlainCopyFunc::run()
{
    emit progress(0.5);
    return QFile::copy(sourcePath, destinationPath);
}

PlainCopyTask::PlainCopyTask(RollbackDataList* rollbackList, const QString& sourcePath,
                             const QString& destinationPath, QObject* parent,
                             double parentProgressRange)
    : SlowFileOpSpecification(QStringLiteral("Could not copy '%1' to '%2'")
                                  .arg(sourcePath, destinationPath),
                              rollbackList, sourcePath, destinationPath, parent,
                              parentProgressRange)
{
}

ASyncFunc* PlainCopyTask::createFunction()
{
    return new PlainCopyFunc(sourcePath, destinationPath);
}
