/*
 * Deletes one file in one quick step without an undo list (nullptr is passed for it); mustSucceed
 * decides whether a failed removal fails the step.
 */
#include "fileops/filedeletetaskspecification.h"

#include "fileops/durable/fileremoval.h"

#include <cerrno>

FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool mustSucceed, const QString& filePath,
                                                         QObject* parent,
                                                         double parentProgressRange)
    : FastFileOpTaskSpecification(filePath, nullptr, parent, parentProgressRange),
      mustSucceed(mustSucceed)
{
}

bool FileDeleteTaskSpecification::doOp()
{
    const bool removed = FileRemoval::remove(targetPath);
    if (!mustSucceed || removed)
        return true;
    // Only a required delete that failed gets here; errno is read straight after the removal,
    // before anything else can change it.
    report(tr("Could not delete '%1'").arg(targetPath) + reasonOf(errno));
    return false;
}
