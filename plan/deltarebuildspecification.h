#ifndef DELTAREBUILDSPECIFICATION_H
#define DELTAREBUILDSPECIFICATION_H

#include <QString>

#include "plan/filedownloadspecification.h"

// One installed file to rebuild from a downloaded patch: the installed file (still as the plan
// found it) plus the patch give the file of the new release, written into the temporary
// directory. fullDownload is what the plan would have fetched instead; it is fetched after all
// when the rebuild fails. A plain value; the plan's lists hold copies.
class DeltaRebuildSpecification
{
public:
    QString installedPath; // relative to the installation, "/" as separator
    QString sourceMd5;     // digest of the installed file the patch was made against
    QString patchFile;     // the patch, below the temporary directory
    QString patchMd5;      // its digest, as the signed index gives it
    QString targetMd5;     // digest of the installed form in the new release
    QString rebuiltFile;   // the result, below the temporary directory
    FileDownloadSpecification fullDownload;
};

#endif
