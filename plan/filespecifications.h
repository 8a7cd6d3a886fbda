#ifndef FILESPECIFICATIONS_H
#define FILESPECIFICATIONS_H

#include <QList>
#include <QString>

#include "plan/filedownloadspecification.h"
#include "plan/filereplacespecification.h"

// The update plan: what to fetch, what to install and which installed files to delete, each list
// in the order the product ini gave. Paths are relative, with "/" as separator.
class FileSpecifications
{
public:
    FileSpecifications();

    void clear();

    QList<FileDownloadSpecification> downloadList;
    QList<FileReplaceSpecification> replaceList;
    QList<QString> deleteList; // relative to the application directory
};

#endif
