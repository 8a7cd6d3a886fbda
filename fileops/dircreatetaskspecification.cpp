#include "fileops/dircreatetaskspecification.h"

#include "fileops/durable/filesync.h"
#include "fileops/journal/rollbackdata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString& dirPath,
                                                       RollbackDataList* rollbackList,
                                                       QObject* parent, double parentProgressRange)
    : FastFileOpTaskSpecification(dirPath, rollbackList, parent, parentProgressRange)
{
}

bool DirCreateTaskSpecification::doOp()
{
    return tryCreateDir(targetPath);
}

bool DirCreateTaskSpecification::tryCreateDir(const QString& rawPath)
{
    // A trailing separator would make a directory its own parent.
    const QString path = QDir::cleanPath(rawPath);
    const QFileInfo info(path);
    if (info.exists()) {
        if (info.isDir())
            return true;
        report(tr("Could not create dir '%1' because it already exists and is not a dir")
                         .arg(path));
        return false;
    }

    const QDir parentDir = info.dir();
    if (parentDir.path() == QLatin1String(".") || info.isRoot()) {
        report(tr("Could not create dir %1").arg(targetPath));
        return false;
    }
    if (!parentDir.exists() && !tryCreateDir(parentDir.path()))
        return false;

    RollbackData entry(RollbackData::CreateDir, path);
    if (!announceRollbackOp(entry))
        return false;
    // Nobody but the owner may add or swap names in the installation, whatever the umask allows.
    const QFileDevice::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                          | QFileDevice::ReadOther | QFileDevice::ExeOther;
    if (!parentDir.mkdir(QDir(path).dirName(), mode)) {
        const int error = errno;
        withdrawRollbackOp(entry);
        report(tr("unable to create dir %1").arg(path) + reasonOf(error));
        return false;
    }
    addRollbackOp(entry);
    // The new name lives in the parent's entries; without this a power cut may lose the directory
    // together with the files that are installed into it later. Files are installed into it only
    // once it is durable.
    if (!FileSync::syncPath(parentDir.path())) {
        report(tr("Could not flush '%1'").arg(parentDir.path()) + reasonOf(errno));
        return false;
    }
    return true;
}
