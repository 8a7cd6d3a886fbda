/*
 * Makes one download ready to install at targetPath. prepare() clears whatever an earlier attempt
 * left there, then either copies the source or unpacks it and compares the MD5 that the unpack
 * reports with the expected one. run() brackets that work with the background priority when one is
 * set.
 */
#include "fileops/prepareinstallformfunc.h"

#include "fileops/backgroundpriority.h"
#include "fileops/filecopyfunc.h"
#include "fileops/fileunzipfunc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

PrepareInstallFormFunc::PrepareInstallFormFunc(const QString& sourcePath, const QString& targetPath, bool unpack,
                                               const QString& unpackedMd5)
    : sourcePath(sourcePath)
    , targetPath(targetPath)
    , unpack(unpack)
    , unpackedMd5(unpackedMd5)
{
}

bool PrepareInstallFormFunc::run()
{
    if (priority)
        priority->enter();
    const bool ok = prepare();
    // Left even when prepare() fails, so every enter() is matched by a leave().
    if (priority)
        priority->leave();
    return ok;
}

bool PrepareInstallFormFunc::prepare()
{
    if (!QDir().mkpath(QFileInfo(targetPath).path()))
        return false;
    // The directory is ours alone: what is there came from an earlier attempt.
    const QFileInfo existing(targetPath);
    // isSymLink() as well, because exists() follows a link: a dangling link at the target would
    // otherwise stay in the way.
    if ((existing.exists() || existing.isSymLink()) && !QFile::remove(targetPath))
        return false;
    if (!unpack)
        return FileCopyFunc(sourcePath, targetPath).run();
    QString md5;
    if (!FileUnzipFunc(sourcePath, targetPath).unzipFile(targetPath, sourcePath, &md5))
        return false;
    // Case-insensitive, since upper- and lower-case hex name the same digest.
    if (md5.compare(unpackedMd5, Qt::CaseInsensitive) == 0)
        return true;
    // A file that fails the check is removed, so the failure leaves no target behind.
    QFile::remove(targetPath);
    return false;
}
