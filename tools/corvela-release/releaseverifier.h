#ifndef RELEASEVERIFIER_H
#define RELEASEVERIFIER_H

#include <QList>
#include <QString>
#include <QStringList>

#include "releasefile.h"

class FileSigner;

// Checks a written release the way an updater will see it: the signature, the product ini read
// by the updater's own plan compilation against an installation that has none of the files, and
// every stored file's size and MD5 (and, for compressed files, what unpacking gives).
class ReleaseVerifier
{
public:
    ReleaseVerifier(const QString& versionDir, const QString& type, const QString& section, int jobs);

    // False, with the first problem in error.
    bool verify(const QList<ReleaseFile>& files, const QStringList& deletes, FileSigner& signer, QString& error);
    // Remarks that do not make the release unusable (for example a key other than the built-in one).
    QStringList warnings() const { return notes; }

private:
    bool verifySignature(FileSigner& signer, QString& error);
    bool verifyPlan(const QList<ReleaseFile>& files, const QStringList& deletes, QString& error);
    bool verifyStoredFiles(const QList<ReleaseFile>& files, QString& error);

    QString versionDir;
    QString type;
    QString section;
    int jobs;
    QStringList notes;
};

#endif
