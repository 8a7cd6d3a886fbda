#ifndef FILEREPLACESPECIFICATION_H
#define FILEREPLACESPECIFICATION_H

#include <QString>
#include <QtGlobal>

// One file of the release to install from its download in the temporary directory, either
// copied under fileName or, when unzippedFileName is set, unpacked from gzip to that path. A
// file rebuilt from a patch (sourceFile) is already in its installed form and is copied; so is a
// prepared one (preparedFile), which is moved where it can be.
// A plain value; the plan's lists hold copies.
class FileReplaceSpecification
{
public:
    bool hasUnzip() const;
    QString pureDestFilePath() const;
    // Size of the file once installed.
    quint64 installedSize() const;
    QString destFileName(const QString& prefix) const;
    QString oldDestFileName() const;

    QString section;          // directory on the mirror
    QString fileName;         // path of the download below the temporary directory
    quint64 downloadSize = 0; // size of the download as stored on the mirror
    QString unzippedMd5;      // digest of the unpacked file; null for plain files
    quint64 unzippedSize = 0; // size of the unpacked file; 0 for plain files
    QString unzippedFileName; // installed path of the unpacked file; null for plain files
    QString sourceFile;       // below the temporary directory: a rebuilt file copied instead; null: the download
    // Below the temporary directory: the file in its installed form, made, checked and given its
    // mode while the downloads ran; moved into place (and flushed) instead. Null: none was made.
    QString preparedFile;
};

#endif
