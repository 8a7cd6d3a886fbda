#ifndef FILEUNZIPTASKSPECIFICATION_H
#define FILEUNZIPTASKSPECIFICATION_H

#include "tasks/slowfileopspecification.h"

#include <QString>

class ASyncFunc;
class RollbackDataList;

// Unpacks a gzip-compressed download into the installation on the thread pool; adds the created
// file to the undo list.
class FileUnzipTaskSpecification : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileUnzipTaskSpecification(RollbackDataList* rollbackList, const QString& sourcePath,
                               const QString& destinationPath, QObject* parent,
                               double parentProgressRange);

    static QString failureText(const QString& sourcePath, const QString& destinationPath);
    // The MD5 of the unpacked file as it was written; empty until an execution has unpacked it.
    const QString& getWrittenMd5() const { return writtenMd5; }
    // See FileUnzipFunc::setMode().
    void setMode(unsigned permissions) { mode = int(permissions); }

    ASyncFunc* createFunction() override;
    void connectDefaultSignals(ASyncFunc* function) override;
    void reset() override;

private:
    QString writtenMd5;
    int mode = -1;
};

#endif
