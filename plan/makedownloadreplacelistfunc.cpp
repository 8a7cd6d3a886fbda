#include "plan/makedownloadreplacelistfunc.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include <algorithm>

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
                                                         const QString& installRoot)
    : configuration(configuration)
    , fileSpecifications(fileSpecifications)
    , installRoot(installRoot)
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

    int processed = 0;
    const QStringList sections = ini.childGroups();
    for (const QString& section : sections) {
        // The section is a directory on the mirror: ".." would fetch from outside the release.
        if (section != deleteSection && isUnsafePath(section)) {
            reportUnsafePath(section, section);
            fileSpecifications.clear();
            return false;
        }
        ini.beginGroup(section);
        const QStringList keys = ini.allKeys();
        bool ok = true;
        for (const QString& key : keys) {
            ++processed;
            emit progress(qreal(processed) / qreal(total));
            ok = section == deleteSection
                ? addDeleteEntry(section, key)
                : addFileEntry(section, key, ini.value(key).toString());
            if (!ok)
                break;
        }
        ini.endGroup();
        if (!ok) {
            // One bad line discredits the whole product ini; the task hands nothing on.
            fileSpecifications.clear();
            return false;
        }
    }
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

void MakeDownloadReplaceListFunc::reportUnsafePath(const QString& section, const QString& path)
{
    emit message(tr("warning: product ini contains unsafe path %1 in section %2").arg(path, section));
}

bool MakeDownloadReplaceListFunc::addDeleteEntry(const QString& section, const QString& key)
{
    if (isUnsafePath(key)) {
        reportUnsafePath(section, key);
        return false;
    }
    // Only files are deleted; a directory of that name is left alone.
    const QFileInfo installed(installRoot + QLatin1Char('/') + key);
    if (installed.exists() && !installed.isDir())
        fileSpecifications.deleteList.append(key);
    return true;
}

bool MakeDownloadReplaceListFunc::addFileEntry(const QString& section, const QString& key,
                                               const QString& value)
{
    if (isUnsafePath(key)) {
        reportUnsafePath(section, key);
        return false;
    }
    FileDownloadSpecification download;
    download.section = section;
    download.fileName = key;
    FileReplaceSpecification replace;
    replace.section = section;
    replace.fileName = key;

    const QStringList fields = value.split(fieldSeparator, Qt::KeepEmptyParts);
    if (fields.size() != 2 && fields.size() != 5) {
        emit message(tr("warning: product ini contains invalid line in section %1").arg(section));
        return false;
    }
    download.md5 = fields.at(0);
    download.size = toSize(fields.at(1));
    if (fields.size() == 5) {
        replace.unzippedMd5 = fields.at(2);
        replace.unzippedSize = toSize(fields.at(3));
        replace.unzippedFileName = fields.at(4);
        if (replace.hasUnzip() && isUnsafePath(replace.unzippedFileName)) {
            reportUnsafePath(section, replace.unzippedFileName);
            return false;
        }
    }

    const QString installedPath = installRoot + QLatin1Char('/') + replace.pureDestFilePath();
    const QString installedMd5 = replace.hasUnzip() ? replace.unzippedMd5 : download.md5;
    if (FileMd5::matches(installedPath, installedMd5))
        return true;
    fileSpecifications.replaceList.append(replace);

    // A download that survived an interrupted run is not fetched again.
    const QString cachedPath = configuration->tempDir + QLatin1Char('/') + key;
    if (!FileMd5::matches(cachedPath, download.md5))
        fileSpecifications.downloadList.append(download);
    return true;
}
