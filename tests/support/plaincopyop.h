#ifndef PLAINCOPYOP_H
#define PLAINCOPYOP_H

#include "tasks/slowfileopfunc.h"
#include "tasks/slowfileopspecification.h"

// A minimal slow file operation for tests of the bases: copies one file on the thread pool with
// QFile::copy (which fails if the source is missing or the destination name is taken).
class PlainCopyFunc : public SlowFileOpFunc
{
    Q_OBJECT
public:
    using SlowFileOpFunc::SlowFileOpFunc;
    bool run() override;

    const QString& getSourcePath() const { return sourcePath; }
    const QString& getDestinationPath() const { return destinationPath; }
};

class PlainCopyTask : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    PlainCopyTask(RollbackDataList* rollbackList, const QString& sourcePath,
                  const QString& destinationPath, QObject* parent, double parentProgressRange);

    ASyncFunc* createFunction() override;
};

#endif
