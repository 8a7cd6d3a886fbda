#ifndef RELEASEWRITER_H
#define RELEASEWRITER_H

#include <QList>
#include <QString>
#include <QStringList>

#include "previousrelease.h"
#include "releasefile.h"
#include "releaseoptions.h"

class FileSigner;
class MinisignSigner;

// Turns a client build into one version of a mirror tree: OUT/VERSION/TYPE.ini, its signature,
// every file under the section directory "client", plain or gzip-compressed, and binary patches
// from the files of the previous releases with their signed index (DeltaBuilder). The release is
// assembled in a hidden staging directory in OUT and moved into place only once it has been
// verified, so a failed build never leaves a half-written version behind.
class ReleaseWriter
{
public:
    static const QString section;

    explicit ReleaseWriter(const ReleaseOptions& options);

    // False, with the reason in error.
    bool build(QString& error);
    QStringList warnings() const { return notes; }
    QString summary() const;

private:
    bool checkOutput(QString& error) const;
    bool collectFiles(QString& error);
    bool computeDeletes(QString& error);
    bool processFiles(const QString& sectionDir, QString& error);
    bool writeProductIni(const QString& iniPath, QString& error) const;
    bool makeDeltas(const QString& stagedVersionDir, const QString& scratchDir, FileSigner& signer, QString& error);
    bool publish(const QString& stagedVersionDir, QString& error) const;
    bool loadSecondSigner(MinisignSigner& signer, QString& error) const;
    // Writes path + ".minisig" naming this release's type and version, and reads it back as the
    // updater does.
    bool signSecond(const MinisignSigner& signer, const QString& path, QString& error);
    QString versionDir() const;

    ReleaseOptions options;
    QList<ReleaseFile> files;
    QStringList deletes;
    QStringList notes;
    QList<PreviousRelease> previous;
    QString deltaSummary;
};

#endif
