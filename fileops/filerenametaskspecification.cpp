/*
 * Renames one file as a journalled, undoable step: the rename is announced before it happens,
 * recorded as done afterwards, and withdrawn if it fails, so that the journal keeps no entry for a
 * rename that never happened.
 */
#include "fileops/filerenametaskspecification.h"

#include "fileops/durable/filerename.h"
#include "fileops/journal/rollbackdata.h"

#include <cerrno>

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
    // renameNoReplace fails instead of overwriting when targetPath already exists.
    if (FileRename::renameNoReplace(oldPath, targetPath)) {
        addRollbackOp(entry);
        return true;
    }
    // errno is saved before withdrawRollbackOp, whose own work could change it.
    const int error = errno;
    withdrawRollbackOp(entry);
    report(tr("Could not rename '%1' to '%2'").arg(oldPath, targetPath) + reasonOf(error));
    return false;
}
