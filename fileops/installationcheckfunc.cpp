/*
 * Runs the checks that come before any download, in a fixed order. The stale prepared directory is
 * removed first, whatever comes of it. Writability is checked next, and free space only when every
 * directory takes new files. Each finding goes out as a message. run() returns false only when a
 * directory cannot be written or space is short, and a null plan passes both checks.
 */
#include "fileops/installationcheckfunc.h"

#include <QCoreApplication>
#include <QDir>
#include <QPair>
#include <QFileInfo>
#include <QSet>

#include "app/configuration.h"
#include "fileops/spaceneeds.h"
#include "fileops/writeprobe.h"
#include "plan/filespecifications.h"
#include "fileops/durable/direntry.h"

InstallationCheckFunc::InstallationCheckFunc(const FileSpecifications* plan, const QString& tempDir,
                                             const QString& installRoot, VolumeProbe probe)
    : plan(plan)
    , tempDir(tempDir)
    , installRoot(installRoot)
    , probe(std::move(probe))
{
}

bool InstallationCheckFunc::run()
{
    removeStalePreparedFiles();
    return checkWritable() && checkSpace();
}

void InstallationCheckFunc::removeStalePreparedFiles()
{
    // The prepared directory sits directly in the temporary directory, under the name that
    // Configuration gives it.
    const QString prepared = tempDir + QLatin1Char('/') + Configuration::getPreparedDirName();
    // No removal and no message when DirEntry::exists finds no entry at that path.
    if (!DirEntry::exists(prepared))
        return;
    const QFileInfo info(prepared);
    // The temporary directory is ours alone; removeRecursively() removes links without following them.
    const bool removed = info.isDir() && !info.isSymLink() ? QDir(prepared).removeRecursively()
                                                           : QFile::remove(prepared);
    // The outcome is only reported: run() goes on to the checks either way.
    emit message(removed ? tr("Removed the prepared files of an earlier attempt")
                         : tr("Could not remove the prepared files of an earlier attempt in %1").arg(prepared));
}

QStringList InstallationCheckFunc::directoriesWritten(const FileSpecifications& plan, const QString& installRoot)
{
    const QDir root(installRoot);
    QStringList relative;
    // Every replaced file's destination and every deleted path, both relative to the root, are
    // collected.
    for (const FileReplaceSpecification& entry : plan.replaceList)
        relative.append(entry.pureDestFilePath());
    relative.append(plan.deleteList);

    // The cleaned root comes first and is where the walk up stops. Example with root /opt/app and
    // destination a/b/f.txt where a is missing: /opt/app/a/b becomes /opt/app/a, then /opt/app,
    // which is already seen and is skipped.
    QStringList directories { QDir::cleanPath(installRoot) };
    // seen holds each directory once, and directories keeps the order in which each first
    // appeared.
    QSet<QString> seen(directories.cbegin(), directories.cend());
    for (const QString& path : std::as_const(relative)) {
        QString dir = QDir::cleanPath(QFileInfo(root, path).path());
        // A directory still to be made goes into the nearest one that exists.
        while (!QFileInfo(dir).isDir() && dir.length() > directories.first().length())
            dir = QFileInfo(dir).path();
        if (seen.contains(dir))
            continue;
        seen.insert(dir);
        directories.append(dir);
    }
    return directories;
}

bool InstallationCheckFunc::checkWritable()
{
    if (!plan)
        return true;
    QStringList directories = directoriesWritten(*plan, installRoot);
    // The temporary directory is probed last, after every installation directory.
    directories.append(tempDir);
    for (const QString& dir : std::as_const(directories)) {
        // A null string means no problem was found; the first directory with a problem ends the
        // check.
        const QString problem = WriteProbe::directoryProblem(dir);
        if (!problem.isNull()) {
            emit message(tr("Cannot write in %1: %2; nothing was downloaded").arg(dir, problem));
            return false;
        }
    }
    return true;
}

namespace {

// Needed and free space as a person reads them; in bytes where the rounded figures would look alike.
QPair<QString, QString> figures(quint64 needed, quint64 available)
{
    QString neededText = VolumeInfo::sizeText(needed);
    QString availableText = VolumeInfo::sizeText(available);
    // Only unequal figures that round to the same text switch to bytes; equal counts keep their
    // rounded text.
    if (neededText == availableText && needed != available) {
        neededText = QCoreApplication::translate("InstallationCheckFunc", "%1 bytes").arg(needed);
        availableText = QCoreApplication::translate("InstallationCheckFunc", "%1 bytes").arg(available);
    }
    return qMakePair(neededText, availableText);
}

}

bool InstallationCheckFunc::checkSpace()
{
    if (!plan)
        return true;
    // Both probes run before either result is looked at; when both fail, only the temporary
    // directory's error is reported.
    const VolumeInfo temporary = probe(tempDir);
    const VolumeInfo installation = probe(installRoot);
    if (!temporary.valid() || !installation.valid()) {
        // Without figures the run goes on as before: running out of space stays a failure that is undone.
        emit message(tr("Could not find the free space of %1: %2")
                         .arg(temporary.valid() ? installRoot : tempDir,
                              temporary.valid() ? installation.error : temporary.error));
        return true;
    }
    // SpaceNeeds decides whether the two paths share one file system.
    const SpaceNeeds needs = SpaceNeeds::of(*plan, temporary, installation);
    // On one file system the whole need is counted against the temporary directory's free space
    // alone.
    if (needs.oneFileSystem) {
        const auto shown = figures(needs.temporary, temporary.available);
        emit message(tr("Space needed: %1 in %2 and %3 (one file system), %4 free")
                         .arg(shown.first, tempDir, installRoot, shown.second));
        // A need equal to the free space still fits.
        if (needs.temporary <= temporary.available)
            return true;
        emit message(tr("Not enough free space: the temporary directory %1 and the installation %2 (one file "
                        "system) need %3 for this update, and %4 are free; nothing was downloaded")
                         .arg(tempDir, installRoot, shown.first, shown.second));
        return false;
    }
    // On separate file systems each need is compared with its own free space, and every one that
    // falls short is named in a single message.
    const auto temporaryShown = figures(needs.temporary, temporary.available);
    const auto installationShown = figures(needs.installation, installation.available);
    emit message(tr("Space needed: %1 in %2 (%3 free), %4 in %5 (%6 free)")
                     .arg(temporaryShown.first, tempDir, temporaryShown.second, installationShown.first, installRoot,
                          installationShown.second));
    const bool temporaryFits = needs.temporary <= temporary.available;
    const bool installationFits = needs.installation <= installation.available;
    if (temporaryFits && installationFits)
        return true;
    QStringList lacking;
    if (!temporaryFits)
        lacking.append(tr("the temporary directory %1 needs %2, and %3 are free")
                           .arg(tempDir, temporaryShown.first, temporaryShown.second));
    if (!installationFits)
        lacking.append(tr("the installation %1 needs %2, and %3 are free")
                           .arg(installRoot, installationShown.first, installationShown.second));
    emit message(tr("Not enough free space for this update: %1; nothing was downloaded")
                     .arg(lacking.join(QStringLiteral("; "))));
    return false;
}
