#ifndef FILERENAMETASKSPECIFICATION_H
#define FILERENAMETASKSPECIFICATION_H

#include "tasks/fastfileoptaskspecification.h"

#include <QString>

class RollbackDataList;

// Moves a file to a new name that must not exist yet; nothing is ever overwritten.
class FileRenameTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    FileRenameTaskSpecification(const QString& oldPath, const QString& newPath,
                                RollbackDataList* rollbackList, QObject* parent,
                                double parentProgressRange);

    bool doOp() override;

private:
    QString oldPath; // the name before the rename; targetPath is the new one
};

#endif
