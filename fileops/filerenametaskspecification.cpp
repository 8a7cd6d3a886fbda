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
    RollbackData entry(RollbackData::Rename, oldPath, targetPath);
    if (!announceRollbackOp(entry))
        return false;
    if (QFile::rename(oldPath, targetPath)) {
        addRollbackOp(entry);
        return true;
    }
    withdrawRollbackOp(entry);
    emit message(tr("Could not rename '%1' to '%2'").arg(oldPath, targetPath));
    return false;
}
