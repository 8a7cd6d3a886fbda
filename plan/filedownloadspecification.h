#ifndef FILEDOWNLOADSPECIFICATION_H
#define FILEDOWNLOADSPECIFICATION_H

#include <QString>
#include <QtGlobal>

// One file of the release to fetch: from section + "/" + fileName on a mirror into the
// temporary directory under fileName (or localName, when set). A plain value; the plan's lists
// hold copies.
class FileDownloadSpecification
{
public:
    // Where the file goes below the temporary directory.
    QString localFileName() const { return localName.isEmpty() ? fileName : localName; }

    QString section;  // directory on the mirror
    QString fileName; // path below that directory, and below the temporary directory
    QString localName; // path below the temporary directory when it differs from fileName (patches)
    QString md5;      // hexadecimal digest of the file as stored on the mirror
    quint64 size = 0; // its size in bytes as stored on the mirror
    // The run can do without the file (a patch, which has the whole file to fall back on): a
    // failure to fetch it is no failure of the run nor of the mirror.
    bool optional = false;
};

#endif
