#ifndef PREVIOUSRELEASE_H
#define PREVIOUSRELEASE_H

#include <QHash>
#include <QSet>
#include <QString>

// What a release before this one installed: for the "delete" section, and as the old files that
// binary patches start from. --previous names either the previous release's version directory on
// the mirror (it holds TYPE.ini and TYPE.ini.sig) or the source tree it was built from.
class PreviousRelease
{
public:
    enum Kind { MirrorVersion, SourceTree };

    // Where one installed file of the release lies on disk.
    struct StoredFile
    {
        QString path;            // absolute
        bool compressed = false; // gzip-compressed on the mirror: unpack to get the installed form
    };

    // False, with a reason in error, when the directory cannot be read.
    bool load(const QString& dir, const QString& type, QString& error);

    Kind kind() const { return from; }
    QString directory() const { return dirPath; }
    QString productIni() const { return iniPath; }
    // Installed paths of the previous release, and the paths it already deleted itself (only for
    // a mirror version: they stay deleted, so an installation that skips a version loses them too).
    QSet<QString> installedPaths() const;
    QSet<QString> deletedPaths() const { return deleted; }
    // The stored file of an installed path; null when the release did not install it.
    const StoredFile* storedFile(const QString& installedPath) const;

private:
    bool loadProductIni(QString& error);

    Kind from = SourceTree;
    QString dirPath;
    QString iniPath;
    QHash<QString, StoredFile> installed;
    QSet<QString> deleted;
};

#endif
