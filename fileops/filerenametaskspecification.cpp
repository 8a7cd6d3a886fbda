#include "fileops/filerenametaskspecification.h"

#include "fileops/rollbackdata.h"

#include <QFile>

FileRenameTaskSpecification::FileRenameTaskSpecification(const QString& oldPath,
                                                         const QString& newPath,
                                                         RollbackDataList* rollbackList,
                                                         QObject* parent,
                                                         double parentProgressRange)
    : FastFileOpTaskSpecification(newPath, rollbackList, parent, parentProgressRange),
      oldPath(oldPath)
{
}

bool FileRenameTaskSpecification::doOp()
{
    if (QFile::rename(oldPath, targetPath)) {
        addRollbackOp(RollbackData(RollbackData::Rename, oldPath, targetPath));
        return true;
    }
    emit message(tr("Could not rename '%1' to '%2'").arg(oldPath, targetPath));
    return false;
}
