#include "plan/makedownloadreplacelistfunc.h"

#include <QDir>
#include <QHash>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "plan/deltaindex.h"
#include "plan/filemd5.h"

namespace {

const QLatin1String deleteSection("delete");
const QLatin1String fieldSeparator("::");

quint64 toSize(const QString& field)
{
    bool ok = false;
    const quint64 size = field.toULongLong(&ok, 10);
    return ok ? size : 0;
}

}

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(Configuration* configuration,
                                                         FileSpecifications& fileSpecifications,
                                                         const QString& installRoot,
                                                         const DeltaIndex* deltaIndex)
    : configuration(configuration)
    , fileSpecifications(fileSpecifications)
    , installRoot(installRoot)
    , deltaIndex(deltaIndex)
{
}

bool MakeDownloadReplaceListFunc::run()
{
    // Every execution starts afresh, so a retried run does not accumulate entries.
    fileSpecifications.clear();
    const QString iniPath =
        configuration->tempDir + QLatin1Char('/') + configuration->clientType + QLatin1String(".ini");
    emit message(tr("Compiling download and replace list"));

    QSettings ini(iniPath, QSettings::IniFormat);
    const int total = getFileCount(ini);
    if (total == 0) {
        emit message(tr("no files in product ini"));
        return false;
    }

    // Every line is read and checked before any file is hashed: one bad line discredits the whole
    // product ini, and the hashing, the expensive part, can then run on several threads at once.
    QVector<Entry> entries;
    entries.reserve(total);
    const QStringList sections = ini.childGroups();
    for (const QString& section : sections) {
        // The section is a directory on the mirror: ".." would fetch from outside the release.
        if (section != deleteSection && isUnsafePath(section)) {
            emit message(unsafePathMessage(section, section));
            fileSpecifications.clear();
            return false;
        }
        ini.beginGroup(section);
        const QStringList keys = ini.allKeys();
        for (const QString& key : keys) {
            entries.append(Entry());
            const QString badEntry = readEntry(section, key, ini, entries.last());
            if (!badEntry.isNull()) {
                // Progress up to the bad line, as if the lines before it had been compared.
                for (int done = 1; done <= entries.size(); ++done)
                    emit progress(qreal(done) / qreal(total));
                ini.endGroup();
                fileSpecifications.clear();
                emit message(badEntry);
                return false;
            }
        }
        ini.endGroup();
    }

    const QString sharedPath = findSharedPath(entries);
    if (!sharedPath.isNull()) {
        fileSpecifications.clear();
        emit message(sharedPath);
        return false;
    }

    hashAll(entries, total);
    for (const Entry& entry : qAsConst(entries))
        addToPlan(entry);
    return true;
}

int MakeDownloadReplaceListFunc::getFileCount(QSettings& ini)
{
    int count = 0;
    const QStringList sections = ini.childGroups();
    for (const QString& section : sections) {
        ini.beginGroup(section);
        count += ini.allKeys().size();
        ini.endGroup();
    }
    return count;
}

bool MakeDownloadReplaceListFunc::isUnsafePath(const QString& path)
{
    // ":/..." counts as absolute too: Qt would read it from the resources.
    if (path.startsWith(QLatin1Char('/')) || QDir::isAbsolutePath(path))
        return true;
    const QStringList parts = path.split(QLatin1Char('/'));
    if (parts.contains(QLatin1String("..")))
        return true;
    return std::all_of(parts.cbegin(), parts.cend(), [](const QString& part) {
        return part.isEmpty() || part == QLatin1String(".");
    });
}

QString MakeDownloadReplaceListFunc::unsafePathMessage(const QString& section, const QString& path)
{
    return tr("warning: product ini contains unsafe path %1 in section %2").arg(path, section);
}

QString MakeDownloadReplaceListFunc::reservedPathMessage(const QString& section, const QString& path)
{
    return tr("warning: product ini names %1 in section %2, which is reserved for the updater's own files")
        .arg(path, section);
}

QString MakeDownloadReplaceListFunc::readEntry(const QString& section, const QString& key, QSettings& ini,
                                               Entry& entry)
{
    if (isUnsafePath(key))
        return unsafePathMessage(section, key);
    // Installing or deleting there would overwrite, or remove, the record that lets the next start
    // repair an interrupted replacement, or a new file not yet in place.
    if (Configuration::isReservedPath(key))
        return reservedPathMessage(section, key);
    entry.isDelete = section == deleteSection;
    entry.download.section = section;
    entry.download.fileName = key;
    entry.replace.section = section;
    entry.replace.fileName = key;
    if (entry.isDelete)
        return QString();

    const QStringList fields = ini.value(key).toString().split(fieldSeparator, Qt::KeepEmptyParts);
    if (fields.size() != 2 && fields.size() != 5) {
        return tr("warning: product ini contains invalid line in section %1").arg(section);
    }
    entry.download.md5 = fields.at(0);
    entry.download.size = toSize(fields.at(1));
    entry.replace.downloadSize = entry.download.size;
    if (fields.size() == 5) {
        entry.replace.unzippedMd5 = fields.at(2);
        entry.replace.unzippedSize = toSize(fields.at(3));
        entry.replace.unzippedFileName = fields.at(4);
        if (entry.replace.hasUnzip() && isUnsafePath(entry.replace.unzippedFileName))
            return unsafePathMessage(section, entry.replace.unzippedFileName);
        if (entry.replace.hasUnzip() && Configuration::isReservedPath(entry.replace.unzippedFileName))
            return reservedPathMessage(section, entry.replace.unzippedFileName);
    }
    return QString();
}

QString MakeDownloadReplaceListFunc::findSharedPath(const QVector<Entry>& entries)
{
    // Two entries for one installed file would both be fetched, prepared and installed under that
    // one name, and which content ends up there would depend on timing; two for one download
    // would overwrite each other's download. Neither is a release anybody meant to publish.
    QHash<QString, const Entry*> byDestination;
    QHash<QString, const Entry*> byDownload;
    const auto describe = [](const Entry& entry) {
        return tr("%1 in section %2").arg(entry.replace.fileName, entry.replace.section);
    };
    for (const Entry& entry : entries) {
        if (entry.isDelete)
            continue;
        const QString destination = QDir::cleanPath(entry.replace.pureDestFilePath());
        const Entry* other = byDestination.value(destination);
        if (other)
            return tr("warning: product ini installs %1 twice (%2 and %3)")
                .arg(destination, describe(*other), describe(entry));
        byDestination.insert(destination, &entry);
        const QString download = QDir::cleanPath(entry.download.fileName);
        other = byDownload.value(download);
        if (other)
            return tr("warning: product ini fetches %1 twice (%2 and %3)")
                .arg(download, describe(*other), describe(entry));
        byDownload.insert(download, &entry);
    }
    return QString();
}

QString MakeDownloadReplaceListFunc::patchFileName(const QString& patchPath)
{
    return Configuration::getDeltaDirName() + QLatin1Char('/') + patchPath;
}

QString MakeDownloadReplaceListFunc::rebuiltFileName(const QString& installedPath)
{
    return Configuration::getDeltaDirName() + QLatin1String("/rebuilt/") + installedPath;
}

QString MakeDownloadReplaceListFunc::patchSection()
{
    return QStringLiteral("deltas");
}

void MakeDownloadReplaceListFunc::checkFiles(Entry& entry) const
{
    if (entry.isDelete)
        return;
    const FileReplaceSpecification& replace = entry.replace;
    const QString installedPath = installRoot + QLatin1Char('/') + replace.pureDestFilePath();
    const QString installedMd5 = replace.hasUnzip() ? replace.unzippedMd5 : entry.download.md5;
    // The digest itself, not only whether it matches: it also picks the patch.
    const QString digest = FileMd5::hexDigest(installedPath);
    entry.installedCurrent = !installedMd5.isEmpty() && !digest.isNull()
                             && digest.compare(installedMd5, Qt::CaseInsensitive) == 0;
    if (entry.installedCurrent)
        return;
    // A download that survived an interrupted run is not fetched again.
    const QString cachedPath = configuration->tempDir + QLatin1Char('/') + entry.download.fileName;
    entry.cachedCurrent = FileMd5::matches(cachedPath, entry.download.md5);
    if (deltaIndex && !deltaIndex->isEmpty() && !digest.isNull() && !installedMd5.isEmpty())
        checkPatch(entry, digest, installedMd5);
}

void MakeDownloadReplaceListFunc::checkPatch(Entry& entry, const QString& installedDigest,
                                             const QString& targetMd5) const
{
    const QString path = entry.replace.pureDestFilePath();
    const DeltaPatch* patch = deltaIndex->find(path, installedDigest.toLower());
    // A patch that leads anywhere but to the file this product ini installs is of no use.
    if (!patch || patch->targetMd5.compare(targetMd5, Qt::CaseInsensitive) != 0)
        return;
    const QString tempDir = configuration->tempDir + QLatin1Char('/');
    entry.rebuiltCached = FileMd5::matches(tempDir + rebuiltFileName(path), targetMd5);
    // The whole file is there from an earlier run: installed as it would be without an index.
    if (!entry.rebuiltCached && entry.cachedCurrent)
        return;
    entry.patch = patch;
    entry.installedMd5 = installedDigest.toLower();
    if (!entry.rebuiltCached)
        entry.patchCached = FileMd5::matches(tempDir + patchFileName(patch->patchPath), patch->patchMd5);
}

int MakeDownloadReplaceListFunc::hashingThreads()
{
    // Hashing an installation is bound by the processor once its files are in the page cache; more
    // threads than cores only make them take turns.
    return qBound(1, QThread::idealThreadCount(), 4);
}

void MakeDownloadReplaceListFunc::hashAll(QVector<Entry>& entries, int total)
{
    // The threads take the entries in order, one at a time, so one large file does not hold up the
    // rest. Each entry is written by exactly one thread; the joins publish them to this one.
    std::atomic<int> next { 0 };
    std::atomic<int> completed { 0 };
    const auto work = [&entries, &next, &completed, this]() {
        for (int i = next++; i < entries.size(); i = next++) {
            checkFiles(entries[i]);
            ++completed;
        }
    };
    std::vector<std::thread> helpers;
    const int helperCount = std::min(hashingThreads() - 1, int(entries.size()) - 1);
    for (int i = 0; i < helperCount; ++i)
        helpers.emplace_back(work);

    // This thread hashes too, and reports progress once per key, in steps of one key.
    int reported = 0;
    const auto reportProgress = [&reported, &completed, total, this]() {
        for (const int done = completed; reported < done;)
            emit progress(qreal(++reported) / qreal(total));
    };
    for (int i = next++; i < entries.size(); i = next++) {
        checkFiles(entries[i]);
        ++completed;
        reportProgress();
    }
    for (std::thread& helper : helpers)
        helper.join();
    reportProgress();
}

void MakeDownloadReplaceListFunc::addToPlan(const Entry& entry)
{
    if (entry.isDelete) {
        // Only files are deleted; a directory of that name is left alone.
        const QFileInfo installed(installRoot + QLatin1Char('/') + entry.download.fileName);
        if (installed.exists() && !installed.isDir())
            fileSpecifications.deleteList.append(entry.download.fileName);
        return;
    }
    if (entry.installedCurrent)
        return;
    if (!entry.patch) {
        fileSpecifications.replaceList.append(entry.replace);
        if (!entry.cachedCurrent)
            fileSpecifications.downloadList.append(entry.download);
        return;
    }
    // Installed from the rebuilt file, which is already in its installed form.
    const QString path = entry.replace.pureDestFilePath();
    FileReplaceSpecification replace = entry.replace;
    replace.sourceFile = rebuiltFileName(path);
    fileSpecifications.replaceList.append(replace);
    if (entry.rebuiltCached)
        return;

    DeltaRebuildSpecification rebuild;
    rebuild.installedPath = path;
    rebuild.sourceMd5 = entry.installedMd5;
    rebuild.patchFile = patchFileName(entry.patch->patchPath);
    rebuild.patchMd5 = entry.patch->patchMd5;
    rebuild.targetMd5 = entry.patch->targetMd5;
    rebuild.rebuiltFile = replace.sourceFile;
    rebuild.fullDownload = entry.download;
    fileSpecifications.rebuildList.append(rebuild);
    if (entry.patchCached)
        return;
    FileDownloadSpecification download;
    download.section = patchSection();
    download.fileName = entry.patch->patchPath;
    download.localName = rebuild.patchFile;
    download.md5 = entry.patch->patchMd5;
    download.size = entry.patch->patchSize;
    // Should it fail, the rebuild falls back to the whole file.
    download.optional = true;
    fileSpecifications.downloadList.append(download);
}
