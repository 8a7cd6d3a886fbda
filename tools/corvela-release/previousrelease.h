#ifndef PREVIOUSRELEASE_H
#define PREVIOUSRELEASE_H

#include <QSet>
#include <QString>

// What the release before this one installed, for the "delete" section. --previous names either
// the previous release's version directory on the mirror (it holds TYPE.ini and TYPE.ini.sig) or
// the source tree it was built from.
class PreviousRelease
{
public:
    enum Kind { MirrorVersion, SourceTree };

    // False, with a reason in error, when the directory cannot be read.
    bool load(const QString& dir, const QString& type, QString& error);

    Kind kind() const { return from; }
    QString productIni() const { return iniPath; }
    // Installed paths of the previous release, and the paths it already deleted itself (only for
    // a mirror version: they stay deleted, so an installation that skips a version loses them too).
    QSet<QString> installedPaths() const { return installed; }
    QSet<QString> deletedPaths() const { return deleted; }

private:
    bool loadProductIni(QString& error);

    Kind from = SourceTree;
    QString iniPath;
    QSet<QString> installed;
    QSet<QString> deleted;
};

#endif
