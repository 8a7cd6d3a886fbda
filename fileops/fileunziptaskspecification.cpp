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
    return new FileUnzipFunc(sourcePath, destinationPath);
}
