#ifndef FILECOPYTASKSPECIFICATION_H
#define FILECOPYTASKSPECIFICATION_H

#include "tasks/slowfileopspecification.h"

#include <QString>

class ASyncFunc;
class RollbackDataList;

// Copies a downloaded file into the installation on the thread pool; adds the created file to the undo list.
class FileCopyTaskSpecification : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileCopyTaskSpecification(RollbackDataList* rollbackList, const QString& sourcePath,
                              const QString& destinationPath, QObject* parent,
                              double parentProgressRange);

    static QString failureText(const QString& sourcePath, const QString& destinationPath);
    // See FileCopyFunc::setMoveSource().
    void setMoveSource(bool on) { moveSource = on; }
    // See FileCopyFunc::setMode().
    void setMode(unsigned permissions) { mode = int(permissions); }

    ASyncFunc* createFunction() override;

private:
    bool moveSource = false;
    int mode = -1;
};

#endif
