#include "fileops/delta/deltarebuildfunc.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

#include "fileops/delta/zstdpatch.h"
#include "fileops/durable/filerename.h"
#include "plan/filemd5.h"

DeltaRebuildFunc::DeltaRebuildFunc(const DeltaRebuildSpecification& rebuild, const QString& tempDir,
                                   const QString& installRoot)
    : entry(rebuild)
    , tempDir(tempDir)
    , installRoot(installRoot)
{
}

bool DeltaRebuildFunc::run()
{
    const QString reason = rebuild();
    if (reason.isNull())
        return true;
    if (stop && stop->load())
        return false; // cancelled: nothing is fetched instead, there is nothing to say
    emit message(tr("Could not rebuild %1 from its patch: %2; fetching the whole file")
                     .arg(entry.installedPath, reason));
    return false;
}

QString DeltaRebuildFunc::rebuild()
{
    const QString installed = installRoot + QLatin1Char('/') + entry.installedPath;
    const QString patch = tempDir + QLatin1Char('/') + entry.patchFile;
    // Its download may have failed, or the file may have been damaged since.
    if (!FileMd5::matches(patch, entry.patchMd5))
        return tr("the patch is missing or damaged");
    const QString rebuilt = tempDir + QLatin1Char('/') + entry.rebuiltFile;
    const QString part = rebuilt + partSuffix();
    if (!QDir().mkpath(QFileInfo(rebuilt).absolutePath()))
        return tr("could not make the directory of %1").arg(rebuilt);
    // Left by an interrupted run; the patch writes only a file that does not exist yet.
    QFile::remove(part);
    // The result is hashed as it is written, and not flushed: it is scratch until the replace
    // step copies it, flushed, into the installation, and a resumed run checks it again.
    QString md5;
    const std::shared_ptr<const std::atomic<bool>> stopFlag = stop;
    QString reason = ZstdPatch::apply(installed, patch, part, &md5, false,
                                      [stopFlag](quint64) { return !stopFlag || !stopFlag->load(); });
    if (stop && stop->load()) {
        QFile::remove(part);
        return tr("stopped");
    }
    if (reason.isNull() && md5.compare(entry.targetMd5, Qt::CaseInsensitive) != 0) {
        QFile::remove(part);
        reason = tr("the result does not have the release's MD5");
    }
    if (!reason.isNull()) {
        // The plan hashed the installed file a while ago; something may have written it since.
        // Only asked after a failure: the result's MD5 covers a changed file on the way to success.
        if (!FileMd5::matches(installed, entry.sourceMd5))
            return tr("the installed file has changed");
        return reason;
    }
    // Replaces a stale rebuilt file, if any: the directory is ours alone.
    if (!FileRename::replace(part, rebuilt)) {
        QFile::remove(part);
        return tr("could not rename %1 to %2").arg(part, rebuilt);
    }
    return QString();
}
