#ifndef FILESPECIFICATIONS_H
#define FILESPECIFICATIONS_H

#include <QList>
#include <QString>

#include "plan/deltarebuildspecification.h"
#include "plan/filedownloadspecification.h"
#include "plan/filereplacespecification.h"

// The update plan: what to fetch, what to rebuild from patches, what to install and which
// installed files to delete, each list in the order the product ini gave. Paths are relative,
// with "/" as separator.
class FileSpecifications
{
public:
    FileSpecifications();

    void clear();

    QList<FileDownloadSpecification> downloadList;
    QList<DeltaRebuildSpecification> rebuildList;
    // Whole files to fetch after all, for the patches that could not be applied; filled by the
    // rebuild step.
    QList<FileDownloadSpecification> fallbackDownloadList;
    QList<FileReplaceSpecification> replaceList;
    QList<QString> deleteList; // relative to the application directory
};

#endif
