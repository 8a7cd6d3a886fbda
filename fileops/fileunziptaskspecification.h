#ifndef FILEUNZIPTASKSPECIFICATION_H
#define FILEUNZIPTASKSPECIFICATION_H

#include "tasks/slowfileopspecification.h"

#include <QString>

class ASyncFunc;
class RollbackDataList;

// Unpacks a gzip-compressed download into the installation on the thread pool; journals the
// created file.
class FileUnzipTaskSpecification : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileUnzipTaskSpecification(RollbackDataList* rollbackList, const QString& sourcePath,
                               const QString& destinationPath, QObject* parent,
                               double parentProgressRange);

    static QString failureText(const QString& sourcePath, const QString& destinationPath);

    ASyncFunc* createFunction() override;
};

#endif
