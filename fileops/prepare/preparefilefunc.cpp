#include "fileops/prepare/preparefilefunc.h"

#include "fileops/prepare/backgroundpriority.h"
#include "fileops/filecopyfunc.h"
#include "fileops/fileunzipfunc.h"
#include "fileops/durable/installedmode.h"
#include "fileops/durable/direntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

PrepareFileFunc::PrepareFileFunc(const QString& sourcePath, const QString& targetPath, bool unpack,
                                               const QString& unpackedMd5)
    : sourcePath(sourcePath)
    , targetPath(targetPath)
    , unpack(unpack)
    , unpackedMd5(unpackedMd5)
{
}

bool PrepareFileFunc::run()
{
    if (priority)
        priority->enter();
    const bool ok = prepare();
    if (priority)
        priority->leave();
    return ok;
}

bool PrepareFileFunc::prepare()
{
    if (!QDir().mkpath(QFileInfo(targetPath).path()))
        return false;
    // The directory is ours alone: what is there came from an earlier attempt.
    if (DirEntry::exists(targetPath) && !QFile::remove(targetPath))
        return false;
    // Not flushed here: the replacement flushes what it moves, and the writing out, started now,
    // is long done by then on a slow line. Flushes here would also be moments a power cut could
    // fall on, and how many there are would depend on how far the preparing got.
    const unsigned mode = installedPath.isEmpty() ? InstalledMode::decide(targetPath, -1, InstalledMode::currentUmask())
                                                  : InstalledMode::forInstalledPath(installedPath);
    if (!unpack) {
        FileCopyFunc copy(sourcePath, targetPath);
        copy.setFlush(false);
        copy.setStopFlag(stopFlag);
        copy.setMode(mode);
        return copy.run();
    }
    QString md5;
    FileUnzipFunc unzip(sourcePath, targetPath);
    unzip.setStopFlag(stopFlag);
    unzip.setMode(mode);
    if (!unzip.unzipFile(targetPath, sourcePath, &md5, false))
        return false;
    if (md5.compare(unpackedMd5, Qt::CaseInsensitive) == 0)
        return true;
    QFile::remove(targetPath);
    return false;
}
