/*
 * Publishes zstd delta patches for a release built by ReleaseBuilder, plus a signed delta index
 * beside the release's product ini.
 */
#include "support/deltapublisher.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "fileops/delta/zstdpatch.h"
#include "plan/deltaindex.h"
#include "support/releasebuilder.h"
#include "support/testfiles.h"

DeltaPublisher::DeltaPublisher(const ReleaseBuilder& release)
    : release(release)
{
}

QString DeltaPublisher::indexPath() const
{
    QString path = release.iniPath();
    // For example, "x.ini" becomes "x.delta.ini".
    path.chop(4); // ".ini"
    return path + QStringLiteral(".delta.ini");
}

bool DeltaPublisher::write(const QMap<QString, QByteArray>& previousFiles)
{
    QTemporaryDir work;
    const QMap<QString, QByteArray> files = release.installedFiles();
    const QString version = QFileInfo(release.versionDir()).fileName();
    DeltaIndex index;
    urls.clear();
    int n = 0;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const auto old = previousFiles.constFind(it.key());
        // Patches are made only for files that existed before and changed; new and unchanged files
        // get none.
        if (old == previousFiles.cend() || old.value() == it.value())
            continue;
        const QString oldMd5 = TestFiles::md5Hex(old.value());
        // Patches are stored by the md5 of the old content, for example "<oldMd5>/bin/a.zst" under
        // the version's deltas directory.
        const QString patchPath = oldMd5 + QLatin1Char('/') + it.key() + QStringLiteral(".zst");
        const QString patchFile = release.versionDir() + QStringLiteral("/deltas/") + patchPath;
        const QString oldFile = work.filePath(QStringLiteral("old%1").arg(n));
        const QString newFile = work.filePath(QStringLiteral("new%1").arg(n++));
        if (!TestFiles::writeFile(oldFile, old.value()) || !TestFiles::writeFile(newFile, it.value())
            || !QDir().mkpath(QFileInfo(patchFile).absolutePath())) {
            error = QStringLiteral("could not write the files of %1").arg(it.key());
            return false;
        }
        QFile::remove(patchFile);
        const QString made = ZstdPatch::make(oldFile, newFile, patchFile);
        if (!made.isNull()) {
            error = made;
            return false;
        }
        QByteArray patchBytes = TestFiles::readFile(patchFile);
        // For keys listed in corrupted, every fifth byte from one third of the way in is flipped.
        // The md5 and size below are taken from these damaged bytes, so the index matches the file
        // that is served.
        if (corrupted.contains(it.key())) {
            for (qsizetype i = patchBytes.size() / 3; i < patchBytes.size(); i += 5)
                patchBytes[i] = char(patchBytes.at(i) ^ 0x33);
            if (!TestFiles::writeFile(patchFile, patchBytes)) {
                error = QStringLiteral("could not damage %1").arg(patchFile);
                return false;
            }
        }
        DeltaPatch patch;
        patch.targetMd5 = TestFiles::md5Hex(it.value());
        patch.patchPath = patchPath;
        patch.patchMd5 = TestFiles::md5Hex(patchBytes);
        patch.patchSize = quint64(patchBytes.size());
        index.add(it.key(), oldMd5, patch);
        // The URL path that a client fetches for each patch, keyed by installed file, for checking
        // against the access log.
        urls.insert(it.key(), QStringLiteral("/%1/deltas/").arg(version) + patchPath);
    }
    // The index records the product ini's md5 unless productMd5Override is set.
    const QString productMd5 =
        productMd5Override.isEmpty() ? TestFiles::md5Hex(TestFiles::readFile(release.iniPath())) : productMd5Override;
    if (!index.save(indexPath(), productMd5, &error))
        return false;
    if (!ReleaseBuilder::sign(indexPath(), ReleaseBuilder::developmentPrivateKey())) {
        error = QStringLiteral("could not sign %1").arg(indexPath());
        return false;
    }
    return true;
}
