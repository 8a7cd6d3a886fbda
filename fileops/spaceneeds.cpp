/*
 * Adds up the peak space a plan needs, in whole blocks of each file system. The parts are
 * downloads, files rebuilt from patches, prepared forms of files fetched now, and installed sizes.
 * On one file system the prepared forms are left out, as each becomes an installed file.
 */
#include "fileops/spaceneeds.h"

#include <QHash>
#include <QSet>
#include <QString>

#include "fileops/prepare/filepreparer.h"
#include "plan/filespecifications.h"

SpaceNeeds SpaceNeeds::of(const FileSpecifications& plan, const VolumeInfo& temporary,
                          const VolumeInfo& installation)
{
    SpaceNeeds needs;
    needs.oneFileSystem = temporary.sameAs(installation);
    // Unpacked files are always prepared, but plain files only when the preparer handles them for
    // these two volumes.
    const bool plainPrepared = FilePreparer::preparesPlainFiles(temporary, installation);

    quint64 downloads = 0;
    QSet<QString> fetched; // below the temporary directory
    for (const FileDownloadSpecification& download : plan.downloadList) {
        downloads += temporary.occupied(download.size);
        fetched.insert(download.localFileName());
    }
    QHash<QString, quint64> installedSizes; // destination -> size
    quint64 installed = 0;
    quint64 prepared = 0;
    for (const FileReplaceSpecification& entry : plan.replaceList) {
        installedSizes.insert(entry.pureDestFilePath(), entry.installedSize());
        installed += installation.occupied(entry.installedSize());
        // Only files fetched in this run are prepared; rebuilt files are made elsewhere.
        if (!entry.sourceFile.isEmpty() || !fetched.contains(entry.fileName))
            continue;
        if (entry.hasUnzip() || plainPrepared)
            prepared += temporary.occupied(entry.installedSize());
    }
    quint64 rebuilt = 0;
    for (const DeltaRebuildSpecification& rebuild : plan.rebuildList)
        rebuilt += temporary.occupied(installedSizes.value(rebuild.installedPath));

    if (needs.oneFileSystem) {
        needs.temporary = downloads + rebuilt + installed;
        return needs;
    }
    needs.temporary = downloads + rebuilt + prepared;
    needs.installation = installed;
    return needs;
}
