/*
 * Installs one staged file under its destination name as a journalled sequence of renames. doOp
 * chooses the path: with a set-aside name it first tries trySwap, which exchanges the two files in
 * one step and then moves the old one aside; where that exchange cannot be made, it moves the
 * installed file aside and lets takeName rename the staged file into place. Every rename is
 * announced before it is made, recorded after, and withdrawn if it fails, and each successful path
 * ends by flushing the destination's directory.
 */
#include "fileops/fileinstalltaskspecification.h"

#include "fileops/durable/filerename.h"
#include "fileops/durable/filesync.h"
#include "fileops/journal/rollbackdata.h"
#include "plan/filemd5.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>

FileInstallTaskSpecification::FileInstallTaskSpecification(const QString& stagingPath,
                                                           const QString& destinationPath,
                                                           const QString& setAsidePath,
                                                           RollbackDataList* rollbackList,
                                                           QObject* parent,
                                                           double parentProgressRange)
    : FastFileOpTaskSpecification(destinationPath, rollbackList, parent, parentProgressRange),
      stagingPath(stagingPath),
      setAsidePath(setAsidePath)
{
}

bool FileInstallTaskSpecification::doOp()
{
    if (!setAsidePath.isEmpty()) {
        // failed separates a real error, which ends the step, from a swap the file system cannot
        // do, which falls back to moving the installed file aside.
        bool failed = false;
        if (trySwap(failed))
            return true;
        if (failed || !moveAside(targetPath))
            return false;
    }
    return takeName();
}

bool FileInstallTaskSpecification::trySwap(bool& failed)
{
    // The checksum lets a recovery tell whether the swap happened: both names exist either way.
    RollbackData swap(RollbackData::Swap, stagingPath, targetPath);
    swap.setChecksum(FileMd5::hexDigest(stagingPath));
    // No digest means no swap: trySwap returns false with failed unset, so doOp moves the old file
    // aside instead, without an error.
    if (swap.getChecksum().isEmpty())
        return false;
    if (!announceRollbackOp(swap)) {
        failed = true;
        return false;
    }
    if (!FileRename::exchange(stagingPath, targetPath)) {
        // Kept before withdrawRollbackOp runs, since that call could overwrite errno.
        const int error = errno;
        withdrawRollbackOp(swap);
        // An exchange the file system does not offer is no error; doOp falls back to moving aside
        // and renaming.
        if (FileRename::exchangeUnsupported(error))
            return false;
        report(tr("Could not rename '%1' to '%2'").arg(stagingPath, targetPath) + reasonOf(error));
        failed = true;
        return false;
    }
    addRollbackOp(swap);
    // The old file now has the staging name; it goes on to the set-aside name like any other.
    if (!moveAside(stagingPath)) {
        failed = true;
        return false;
    }
    // Flushing the directory makes both renames, the exchange and the move aside, durable
    // together.
    if (!FileSync::syncPath(QFileInfo(targetPath).path())) {
        report(tr("Could not flush '%1'").arg(QFileInfo(targetPath).path()) + reasonOf(errno));
        failed = true;
        return false;
    }
    return true;
}

bool FileInstallTaskSpecification::moveAside(const QString& from)
{
    RollbackData aside(RollbackData::Rename, from, setAsidePath);
    if (!announceRollbackOp(aside))
        return false;
    // Fails rather than overwrite a file that already holds the set-aside name.
    if (!FileRename::renameNoReplace(from, setAsidePath)) {
        const int error = errno;
        withdrawRollbackOp(aside);
        report(tr("Could not rename '%1' to '%2'").arg(from, setAsidePath) + reasonOf(error));
        return false;
    }
    addRollbackOp(aside);
    return true;
}

bool FileInstallTaskSpecification::takeName()
{
    RollbackData created(RollbackData::CreateFile, targetPath);
    if (!announceRollbackOp(created))
        return false;
    // Fails rather than replace anything that still holds the destination name.
    if (!FileRename::renameNoReplace(stagingPath, targetPath)) {
        const int error = errno;
        withdrawRollbackOp(created);
        report(tr("Could not rename '%1' to '%2'").arg(stagingPath, targetPath) + reasonOf(error));
        return false;
    }
    addRollbackOp(created);
    // The staged name is gone; a rollback removes the file under its own name now.
    forgetRollbackOp(RollbackData(RollbackData::CreateFile, stagingPath));
    if (!FileSync::syncPath(QFileInfo(targetPath).path())) {
        report(tr("Could not flush '%1'").arg(QFileInfo(targetPath).path()) + reasonOf(errno));
        return false;
    }
    return true;
}
