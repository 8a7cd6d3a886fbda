/*
 * Loads what an earlier release installed, from either of two layouts. load() picks the layout: a
 * directory with TYPE.ini and TYPE.ini.sig is a mirror version, read through loadProductIni(); any
 * other directory is a source tree whose listed files count as installed uncompressed. Both paths
 * fill the same map from installed path to StoredFile. installedPaths(), deletedPaths() and
 * storedFile() read that map and the delete set, so they are meaningful only after a successful
 * load().
 */
#include "previousrelease.h"

#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include "plan/filereplacespecification.h"
#include "sourcetree.h"

bool PreviousRelease::load(const QString& dir, const QString& type, QString& error)
{
    // Cleared first, so loading another directory into the same object does not mix two releases.
    installed.clear();
    deleted.clear();
    const QFileInfo info(dir);
    if (!info.isDir()) {
        error = QStringLiteral("previous release %1 is not a directory").arg(dir);
        return false;
    }
    dirPath = info.absoluteFilePath();
    iniPath = dirPath + QLatin1Char('/') + type + QLatin1String(".ini");
    // Both the ini and its signature must be present; with only one of them the directory is read
    // as a source tree.
    if (QFileInfo(iniPath).isFile() && QFileInfo(iniPath + QLatin1String(".sig")).isFile()) {
        from = MirrorVersion;
        return loadProductIni(error);
    }
    from = SourceTree;
    // An empty productIni() marks a source tree; the delete set stays empty for one.
    iniPath.clear();
    QStringList paths;
    if (!SourceTree::list(dir, paths, error))
        return false;
    for (const QString& path : paths)
        installed.insert(path, StoredFile { dirPath + QLatin1Char('/') + path, false });
    return true;
}

QSet<QString> PreviousRelease::installedPaths() const
{
    QSet<QString> paths;
    // Only the keys are copied; the stored locations stay reachable through storedFile().
    for (auto it = installed.cbegin(); it != installed.cend(); ++it)
        paths.insert(it.key());
    return paths;
}

const PreviousRelease::StoredFile* PreviousRelease::storedFile(const QString& installedPath) const
{
    const auto it = installed.constFind(installedPath);
    // The pointer leads into the hash and lasts only until the next load().
    return it == installed.cend() ? nullptr : &it.value();
}

bool PreviousRelease::loadProductIni(QString& error)
{
    QSettings ini(iniPath, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        error = QStringLiteral("cannot read the previous product ini %1").arg(iniPath);
        return false;
    }
    // Every section other than "delete" is read as a file section, and its stored files lie below
    // a directory of the same name.
    const QStringList sections = ini.childGroups();
    for (const QString& section : sections) {
        ini.beginGroup(section);
        const QStringList keys = ini.allKeys();
        for (const QString& key : keys) {
            // Only the key of a delete line is kept; its value is ignored.
            if (section == QLatin1String("delete")) {
                deleted.insert(key);
                continue;
            }
            // The installed path follows the updater's own rule: field 5 of a compressed line.
            const QStringList fields = ini.value(key).toString().split(QLatin1String("::"));
            FileReplaceSpecification replaced;
            replaced.fileName = key;
            // A two-field plain line leaves the unzipped name empty, so the key itself names the
            // installed file.
            if (fields.size() == 5)
                replaced.unzippedFileName = fields.at(4);
            // Maps the installed path to the file under dir/section/key. For example, key
            // "lib/a.so.gz" in section "client" is stored at dir/client/lib/a.so.gz.
            installed.insert(replaced.pureDestFilePath(),
                             StoredFile { dirPath + QLatin1Char('/') + section + QLatin1Char('/') + key, replaced.hasUnzip() });
        }
        ini.endGroup();
    }
    // An ini that has only a delete section, or no sections at all, is refused.
    if (installed.isEmpty()) {
        error = QStringLiteral("the previous product ini %1 lists no files").arg(iniPath);
        return false;
    }
    return true;
}
